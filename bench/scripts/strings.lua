local parts = {}
for i = 0, 900000 - 1 do
  parts[#parts + 1] = "item" .. i .. ";"
end
local s = table.concat(parts)
print(#s)
