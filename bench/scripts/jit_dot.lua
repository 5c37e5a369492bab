local function fill(a, n, scale)
  for i = 1, n do a[i] = (i - 1) * scale end
  return n
end
local function dot(a, b, n)
  local s = 0.0
  for i = 1, n do s = s + a[i] * b[i] end
  return s
end
local n = 1000000
local a, b = {}, {}
fill(a, n, 0.5)
fill(b, n, 0.25)
local total = 0.0
for r = 1, 50 do total = total + dot(a, b, n) end
print(total > 0.0)
