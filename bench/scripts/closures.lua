local function MakeCounter()
  local count = 0
  return function()
    count = count + 1
    return count
  end
end
local function MakeAdder(k)
  return function(v) return v + k end
end
local bump = MakeCounter()
local add3 = MakeAdder(3)
local sum = 0
for i = 0, 16000000 - 1 do
  sum = sum + add3(bump())
end
print(sum, bump())
