local n = 1000000
local a = {}
for i = 1, n do
  a[i] = (i - 1) % 1000
end
local sum = 0
for r = 1, 80 do
  for i = 1, n do
    sum = sum + a[i]
  end
end
print(sum)
