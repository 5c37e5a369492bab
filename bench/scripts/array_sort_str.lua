-- Sorting a million strings.
local x = 12345
local a = {}
for i = 1, 1000000 do
  x = (x * 48271) % 2147483647
  a[i] = "k" .. x
end
table.sort(a)
print(a[#a])
