# LuaJIT 2.1's optimiser folds string operations on constants into new string
# constants while it records a trace: two constant pieces of a concatenation
# are joined, string.rep, reverse, upper, lower and format are computed.
# The trace compiler allocates without a memory limit (see
# src/ketro/core/memory.cpp), and these strings are as large as Lua code
# makes them: string.rep with a large constant count, or a long chain of
# concatenated constants, whose joins grow quadratically.  A trace recorded
# under a 1 MB limit took 8 MB that way.  In a copy of LuaJIT 2.1's
# lj_opt_fold.c, these folds now make strings of at most KETRO_FOLD_MAXSTR
# bytes; longer ones are left to the compiled code, which is limited.
#
# Usage: cmake -DSRC=<LuaJIT 2.1 src folder> -P patch-luajit-fold-strings.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_opt_fold.c" "ketro: strings folded"
"#include \"lj_strfmt.h\"
"
"#include \"lj_strfmt.h\"

/* ketro: strings folded from constants are at most this long. */
#define KETRO_FOLD_MAXSTR	256
")

ketro_patch("${SRC}/lj_opt_fold.c" "ketro: short join"
"      if (fleft->o == IR_BUFPUT && irref_isk(fleft->op2) &&
	  !irt_isphi(fleft->t)) {  /* Join two constant string puts in a row. */"
"      if (fleft->o == IR_BUFPUT && irref_isk(fleft->op2) &&
	  !irt_isphi(fleft->t) &&  /* ketro: short join */
	  ir_kstr(IR(fleft->op2))->len + s2->len <= KETRO_FOLD_MAXSTR) {  /* Join two constant string puts in a row. */")

ketro_patch("${SRC}/lj_opt_fold.c" "ketro: short operand"
"  if (irref_isk(fleft->op2)) {
    const CCallInfo *ci = &lj_ir_callinfo[fins->op2];
    SBuf *sb = lj_buf_tmp_(J->L);"
"  if (irref_isk(fleft->op2) &&  /* ketro: short operand */
      ir_kstr(IR(fleft->op2))->len <= KETRO_FOLD_MAXSTR/4) {
    const CCallInfo *ci = &lj_ir_callinfo[fins->op2];
    SBuf *sb = lj_buf_tmp_(J->L);")

ketro_patch("${SRC}/lj_opt_fold.c" "ketro: short repetition"
"    if (irref_isk(irc->op2)) {
      SBuf *sb = lj_buf_tmp_(J->L);"
"    if (irref_isk(irc->op2) &&  /* ketro: short repetition */
	(uint64_t)ir_kstr(IR(irc->op2))->len *
	(uint64_t)(IR(fleft->op2)->i > 0 ? IR(fleft->op2)->i : 0) <=
	KETRO_FOLD_MAXSTR) {
      SBuf *sb = lj_buf_tmp_(J->L);")

ketro_patch("${SRC}/lj_opt_fold.c" "ketro: short formatted string"
"  lj_assertJ(irref_isk(irc->op2), \"SFormat must be const\");
  if (irref_isk(fleft->op2)) {"
"  lj_assertJ(irref_isk(irc->op2), \"SFormat must be const\");
  if (irref_isk(fleft->op2) &&  /* ketro: short formatted string */
      !(fins->op2 == IRCALL_lj_strfmt_putfstr &&
	ir_kstr(IR(fleft->op2))->len > KETRO_FOLD_MAXSTR)) {")
