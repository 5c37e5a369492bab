local pi = 0.0
local sign = 1.0
local acc = 0.0
for i = 0, 30000000 - 1 do
  local d = 2.0 * i + 1.0
  pi = pi + sign / d
  sign = -sign
  acc = acc * 0.5 + d * 0.25
end
print(math.floor(pi * 4.0 * 1000000000000.0), math.floor(acc))
