-- Sorting 1.5 million pseudo-random ints.
local x = 12345
local a = {}
for i = 1, 1500000 do
  x = (x * 48271) % 2147483647
  a[i] = x
end
table.sort(a)
print(a[#a])
