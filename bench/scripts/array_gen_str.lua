-- A million strings made from pseudo-random ints (the baseline of the string sort).
local x = 12345
local a = {}
for i = 1, 1000000 do
  x = (x * 48271) % 2147483647
  a[i] = "k" .. x
end
print(a[#a])
