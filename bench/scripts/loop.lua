local sum = 0
local x = 0.5
for i = 0, 70000000 - 1 do
  sum = sum + i % 7
  x = x * 1.0000001
end
print(sum, math.floor(x * 1000000.0))
