// Running a module's top level in a namespace of its own.
#pragma once

namespace pelkor {

struct Chunk;
struct Scope;

// Points every script function of the chunk tree (class methods included) at
// scope, so that module and context code resolves names in its own globals.
void BindChunkToScope(Chunk* chunk, Scope* scope);
// Runs the chunk's top level on the running fiber in a new namespace chained
// to the root scope and frees the chunk.  The namespace (owned by the caller,
// with an export table), or NULL; an exception the top level raised stays
// pending on the fiber.
Scope* ExecuteModule(Chunk* chunk, const char* moduleName);

}  // namespace pelkor
