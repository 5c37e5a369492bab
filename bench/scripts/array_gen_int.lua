-- 1.5 million pseudo-random ints (the baseline of the int benchmarks), built
-- into a fresh table twelve times: array.sh takes a twelfth of the time.
local x = 12345
local a
for k = 1, 12 do
  a = {}
  for i = 1, 1500000 do
    x = (x * 48271) % 2147483647
    a[i] = x
  end
end
print(a[#a])
