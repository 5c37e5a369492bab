// Member reads and writes of objects, classes, instances and modules, the
// this-field family with its quickened slot forms, field arithmetic, and the
// object and array literals.  The dispatch code lives in ops_properties.inc.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/value.h"

namespace pelkor {

struct HashMap;

// The layout slot of the field chunk's name constant index names on an
// instance of inst's class: InstanceFieldSlot's answer, -1 also when the
// constant is no string.  Each constant remembers the last answer the
// field lookups remembered, by class id, in the chunk: one compare of the
// epoch and one of the class id instead of the key's hash and the shared
// table's slot.
int32_t ChunkFieldSlotSlow(Chunk* chunk, uint32_t index, const Cell* inst);
[[gnu::always_inline]] inline int32_t ChunkFieldSlot(Chunk* chunk, uint32_t index,
                                                     const Cell* inst) {
    if (const FieldBinding* b = chunk->fieldBindings) {
        b += index;
        if (b->epoch == g_layoutEpoch && b->classId == InstanceClassId(inst)) return b->slot;
    }
    return ChunkFieldSlotSlow(chunk, index, inst);
}

// The declared field that the chunk's name constant index names on obj,
// borrowed (nil while unset); VALUE_NONE when obj is no instance or its
// class declares no such field.
[[gnu::always_inline]] inline Value DeclaredFieldValue(Chunk* chunk, Value obj, uint32_t index) {
    if (!IsCellValue(obj) || AsCell(obj)->type != TYPE_INSTANCE) return VALUE_NONE;
    const Cell* inst = AsCell(obj);
    const int32_t slot = ChunkFieldSlot(chunk, index, inst);
    if (slot < 0) return VALUE_NONE;
    const Cell* cells = InstanceFieldCells(inst);
    const Value v =
        cells && uint32_t(slot) < InstanceFieldCount(inst) ? cells[slot].payloadA.u : VALUE_NONE;
    return v ? v : NilValue();
}

// The export table of a module value (borrowed), NULL while it has none.
HashMap* ModuleExportTable(Value module);

// GET_PROPERTY of obj (borrowed): pushes the member, a bound method, or nil.
void PushProperty(Value obj, Value name);
// The checked store of SET_PROPERTY and SET_OBJ_L(L); takes over v.
void StoreProperty(Value obj, Value name, Value v);
// obj.name = obj.name op operand (both borrowed).
void ObjectArith(Value obj, Value name, int op, Value operand);

// The named this-forms; site points at the opcode byte, rewritten in place
// into the slot form when this is an instance of an unflagged class.
void GetThisProperty(uint8_t* site, Value self, Value name);
void SetThisProperty(uint8_t* site, Value self, Value name, Value v);
void ThisArith(uint8_t* site, Value self, Value name, int op, Value operand, bool constant);

// The slot forms' check: this is an instance with more fields than slot, else
// NullPtr (empty or nil this) or RuntimeError is raised and false given.
bool CheckThisSlot(Value self, uint32_t slot);
// CheckThisSlot's test alone, inline and without raising.
[[gnu::always_inline]] inline bool ThisSlotReady(Value self, uint32_t slot) {
    return IsInstance(self) && slot < InstanceFieldCount(AsCell(self)) && AsCell(self)->payloadB.p;
}
// field = field op operand on a checked slot; a constant operand appends only
// integers in place.
void FieldArith(Value self, uint32_t slot, int op, Value operand, bool constant);
void GetThisConst(Value self, uint32_t index);
// The value of slot i of an instance (borrowed, may be NULL); unchecked.
inline Value& InstanceSlotRef(Value instance, uint32_t slot) {
    return static_cast<Cell*>(AsCell(instance)->payloadB.p)[slot].payloadA.u;
}

void BuildObject(uint32_t pairs);
void BuildArray(uint32_t count, uint32_t kinds);

}  // namespace pelkor
