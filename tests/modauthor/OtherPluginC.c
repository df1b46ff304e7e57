/* Another mod author's plugin, written in C: it finds Varnhollow's three functions with
 * GetProcAddress under the header's names and calls them through its pointer types. */

#include <windows.h>

#include <Varnhollow/EditorID.h>

/* The export, or null when Varnhollow.dll is absent or lacks it. */
static FARPROC find_export(const char* name)
{
	HMODULE module = GetModuleHandleW(L"Varnhollow.dll");
	return module != NULL ? GetProcAddress(module, name) : NULL;
}

__declspec(dllexport) const char* OtherPluginC_EditorID(uint32_t formID)
{
	VarnhollowGetFormEditorIDPointer function =
		(VarnhollowGetFormEditorIDPointer)(void (*)(void))find_export(VARNHOLLOW_GET_FORM_EDITOR_ID_NAME);
	return function != NULL ? function(formID) : "";
}

__declspec(dllexport) uint32_t OtherPluginC_FormID(const char* editorID)
{
	VarnhollowGetFormIDByEditorIDPointer function =
		(VarnhollowGetFormIDByEditorIDPointer)(void (*)(void))find_export(VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME);
	return function != NULL ? function(editorID) : 0;
}

__declspec(dllexport) bool OtherPluginC_Info(VarnhollowCacheInfo* info)
{
	VarnhollowGetEditorIDCacheInfoPointer function =
		(VarnhollowGetEditorIDCacheInfoPointer)(void (*)(void))find_export(VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME);
	return function != NULL && function(info);
}
