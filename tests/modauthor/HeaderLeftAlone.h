// Included right after <Varnhollow/EditorID.h>, with no Windows header before it: the
// public header leaves no min or max macro and none of the Windows API behind.
#if defined(min) || defined(max)
#	error "EditorID.h defines a min or max macro"
#endif
#if defined(_WINDOWS_) || defined(WINAPI) || defined(_WINDEF_)
#	error "EditorID.h brings in <windows.h>"
#endif
