local parts = {}
for i = 0, 600000 - 1 do
  parts[#parts + 1] = "item" .. i .. ";"
end
local s = table.concat(parts)
print(#s)
