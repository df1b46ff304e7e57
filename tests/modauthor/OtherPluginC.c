/* Another mod author's plugin, written in C: it asks Varnhollow through the header's
 * static inline functions, which find the exports once and answer "", 0 or false when
 * Varnhollow.dll is absent. <windows.h> comes first, so the header uses its declarations. */

#include <windows.h>

#include <Varnhollow/EditorID.h>

__declspec(dllexport) const char* OtherPluginC_EditorID(uint32_t formID)
{
	return VarnhollowGetFormEditorID(formID);
}

__declspec(dllexport) uint32_t OtherPluginC_FormID(const char* editorID)
{
	return VarnhollowGetFormIDByEditorID(editorID);
}

__declspec(dllexport) bool OtherPluginC_Info(VarnhollowCacheInfo* info)
{
	return VarnhollowGetEditorIDCacheInfo(info);
}

/* The header's lookup and the plain one agree. */
__declspec(dllexport) bool OtherPluginC_FoundAsGetProcAddressFinds(void)
{
	HMODULE module = GetModuleHandleW(L"Varnhollow.dll");
	FARPROC raw = module != NULL ? GetProcAddress(module, VARNHOLLOW_GET_FORM_EDITOR_ID_NAME) : NULL;
	VarnhollowGetFormEditorIDPointer found = VarnhollowFindGetFormEditorID();
	return (uintptr_t)raw == (uintptr_t)found;
}
