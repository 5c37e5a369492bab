-- A million pseudo-random ints (the baseline of the int benchmarks).
local x = 12345
local a = {}
for i = 1, 1000000 do
  x = (x * 48271) % 2147483647
  a[i] = x
end
print(a[#a])
