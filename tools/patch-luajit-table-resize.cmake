# LuaJIT 2.1 grows a table's array part before it allocates the new hash
# part; when that second allocation fails (a memory limit), the table is left
# with keys hidden behind empty array slots.  This script makes the resize
# all or nothing, in a copy of LuaJIT 2.1's lj_tab.c: the new hash part is
# allocated first, while the table is untouched, and the array grows with an
# allocation that does not raise; on failure the new part is freed and the
# memory error raised, with the table as it was.
#
# Usage: cmake -DFILE=<lj_tab.c> -P patch-luajit-table-resize.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")
set(old "  uint32_t oldhmask = t->hmask;
  if (asize > oldasize) {  /* Array part grows? */
    TValue *array;
    uint32_t i;
    if (asize > LJ_MAX_ASIZE)
      lj_err_msg(L, LJ_ERR_TABOV);
    if (LJ_MAX_COLOSIZE != 0 && t->colo > 0) {
      /* A colocated array must be separated and copied. */
      TValue *oarray = tvref(t->array);
      array = lj_mem_newvec(L, asize, TValue);
      t->colo = (int8_t)(t->colo | 0x80);  /* Mark as separated (colo < 0). */
      for (i = 0; i < oldasize; i++)
	copyTV(L, &array[i], &oarray[i]);
    } else {
      array = (TValue *)lj_mem_realloc(L, tvref(t->array),
			  oldasize*sizeof(TValue), asize*sizeof(TValue));
    }
    setmref(t->array, array);
    t->asize = asize;
    for (i = oldasize; i < asize; i++)  /* Clear newly allocated slots. */
      setnilV(&array[i]);
  }
  /* Create new (empty) hash part. */
  if (hbits) {
    newhpart(L, t, hbits);
    clearhpart(t);
  } else {")
set(new "  uint32_t oldhmask = t->hmask;
  /* ketro: all or nothing.  The new hash part first, while the table is
  ** untouched; then the array, with an allocation that does not raise. */
  Node *newnode = NULL;
  uint32_t newhsize = 0;
  if (hbits) {
    if (hbits > LJ_MAX_HBITS)
      lj_err_msg(L, LJ_ERR_TABOV);
    newhsize = 1u << hbits;
    newnode = lj_mem_newvec(L, newhsize, Node);
  }
  if (asize > oldasize) {  /* Array part grows? */
    global_State *g = G(L);
    TValue *array;
    uint32_t i;
    if (asize > LJ_MAX_ASIZE) {
      if (newnode) lj_mem_freevec(g, newnode, newhsize, Node);
      lj_err_msg(L, LJ_ERR_TABOV);
    }
    if (LJ_MAX_COLOSIZE != 0 && t->colo > 0) {
      /* A colocated array must be separated and copied. */
      TValue *oarray = tvref(t->array);
      array = (TValue *)g->allocf(g->allocd, NULL, 0, asize*sizeof(TValue));
      if (array == NULL) {
	if (newnode) lj_mem_freevec(g, newnode, newhsize, Node);
	lj_err_mem(L);
      }
      g->gc.total += (GCSize)(asize*sizeof(TValue));
      t->colo = (int8_t)(t->colo | 0x80);  /* Mark as separated (colo < 0). */
      for (i = 0; i < oldasize; i++)
	copyTV(L, &array[i], &oarray[i]);
    } else {
      array = (TValue *)g->allocf(g->allocd, tvref(t->array),
			  oldasize*sizeof(TValue), asize*sizeof(TValue));
      if (array == NULL) {
	if (newnode) lj_mem_freevec(g, newnode, newhsize, Node);
	lj_err_mem(L);
      }
      g->gc.total = (g->gc.total - (GCSize)(oldasize*sizeof(TValue))) +
		    (GCSize)(asize*sizeof(TValue));
    }
    setmref(t->array, array);
    t->asize = asize;
    for (i = oldasize; i < asize; i++)  /* Clear newly allocated slots. */
      setnilV(&array[i]);
  }
  /* Create new (empty) hash part. */
  if (hbits) {
    setmref(t->node, newnode);
    setfreetop(t, newnode, &newnode[newhsize]);
    t->hmask = newhsize-1;
    clearhpart(t);
  } else {")
ketro_patch("${FILE}" "ketro: all or nothing" "${old}" "${new}")
