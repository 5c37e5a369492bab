local keys = {}
for i = 0, 999 do
  keys[#keys + 1] = "k" .. i
end
local total = 0
for r = 0, 9999 do
  local o = {}
  for i = 1, 1000 do
    o[keys[i]] = (i - 1) + r
  end
  for i = 1, 1000 do
    total = total + o[keys[i]]
  end
end
print(total)
