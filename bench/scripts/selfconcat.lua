-- The same string built the idiomatic Lua way: table.concat of N pieces
-- (N is substituted by selfconcat.sh).
local piece = "ab"
local parts = {}
for i = 1, N do
  parts[i] = piece
end
local s = table.concat(parts)
print(#s)
