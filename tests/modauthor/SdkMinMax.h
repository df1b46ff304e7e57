// The Windows SDK's min and max macros, as its <windows.h> defines them for C++ unless
// NOMINMAX is set. MinGW's headers keep them from C++, so an author's source under the
// SDK is shown here by defining them after <windows.h>.
#ifndef min
#	define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef max
#	define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
