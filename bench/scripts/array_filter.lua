-- Filtering 1.5 million ints through a script function, ten times.
local x = 12345
local a = {}
for i = 1, 1500000 do
  x = (x * 48271) % 2147483647
  a[i] = x
end
local f = function(v) return v % 2 == 0 end
local r
for k = 1, 10 do
  r = {}
  for i = 1, #a do
    local v = a[i]
    if f(v) then r[#r + 1] = v end
  end
end
print(r[#r])
