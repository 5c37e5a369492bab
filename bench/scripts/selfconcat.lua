-- The same string built the idiomatic Lua way: table.concat of that many pieces
-- (selfconcat.sh substitutes other counts).
local pieces = 10000000
local piece = "ab"
local parts = {}
for i = 1, pieces do
  parts[i] = piece
end
local s = table.concat(parts)
print(#s)
