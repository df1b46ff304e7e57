/* The header alone in C, with no <windows.h> before or after it: its types and names. */

#include <Varnhollow/EditorID.h>

#if defined(_WINDOWS_) || defined(WINAPI) || defined(_WINDEF_)
#	error "EditorID.h brings in <windows.h>"
#endif

__declspec(dllexport) uint32_t OtherPluginC_InfoSize(void)
{
	return (uint32_t)sizeof(VarnhollowCacheInfo);
}

__declspec(dllexport) const char* OtherPluginC_Names(void)
{
	return VARNHOLLOW_GET_FORM_EDITOR_ID_NAME "," VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME
										  "," VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME;
}
