/* What the portable builds link against in place of libgcc_s.so.1: its
 * unwinder's names and symbol versions, no code. At run time the system's
 * libgcc_s.so.1 serves them. The binaries must use the unwinder glibc uses
 * for pthread_exit and pthread_cancel: with a second one linked in, a
 * thread's forced unwind reaches our frames with a context of the other's
 * making, and crashes. */
#define STUB(name) \
  void name(void) {}
STUB(_Unwind_DeleteException)
STUB(_Unwind_Find_FDE)
STUB(_Unwind_ForcedUnwind)
STUB(_Unwind_GetDataRelBase)
STUB(_Unwind_GetGR)
STUB(_Unwind_GetIP)
STUB(_Unwind_GetLanguageSpecificData)
STUB(_Unwind_GetRegionStart)
STUB(_Unwind_GetTextRelBase)
STUB(_Unwind_RaiseException)
STUB(_Unwind_Resume)
STUB(_Unwind_SetGR)
STUB(_Unwind_SetIP)
STUB(_Unwind_Backtrace)
STUB(_Unwind_FindEnclosingFunction)
STUB(_Unwind_GetCFA)
STUB(_Unwind_Resume_or_Rethrow)
STUB(_Unwind_GetIPInfo)
