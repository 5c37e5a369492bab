// Wildcard matching of one name against one pattern ('*', '?' and '[...]'
// sets), shared by Directory.ListFiles and Directory.Glob.
#pragma once

namespace pelkor {

// Whether the whole name matches the whole pattern; foldCase compares
// letters without regard to case.
bool MatchWildcard(const char* pattern, const char* name, bool foldCase);

}  // namespace pelkor
