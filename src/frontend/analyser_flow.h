// Pass FLOW_REACHABILITY: which statements control can reach and leave,
// unreachable code, typed functions that can end without a value, misplaced
// break/continue/return, loop labels and endless loops; and the small tree
// query ContainsValueReturn.
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

struct FlowResult {
    int32_t reachable;
    int32_t completes;  // control can leave it normally to the next statement
    int32_t returns;    // some reachable path returns
    int32_t throws;
    int32_t breaks;  // some path leaves by an unlabelled break or continue
    int32_t continues;
};

// The pass when called on the root with reachable 1; records every function
// node's endReachable.
FlowResult CheckFlowReachability(AnalyserState* state, AstNode* statement, int32_t reachable);
// Walks an expression only to reach function literals and init blocks.
void FlowExpressions(AnalyserState* state, AstNode* node);
// Sets *found when the subtree holds a `return` with a value (nested functions not entered).
void ContainsValueReturn(const AstNode* node, int32_t* found);

}  // namespace pelkor
