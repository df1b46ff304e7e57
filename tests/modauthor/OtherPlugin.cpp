// Another mod author's plugin, as small as can be: it asks Varnhollow for editor IDs
// through the public header alone, with no import of Varnhollow.dll.

#include <cstdint>

#include <Varnhollow/EditorID.h>

extern "C" __declspec(dllexport) const char* OtherPlugin_EditorID(std::uint32_t formID)
{
	return Varnhollow::GetFormEditorID(formID);
}

extern "C" __declspec(dllexport) bool OtherPlugin_FoundVarnhollow()
{
	return Varnhollow::FindGetFormEditorID() != nullptr;
}

extern "C" __declspec(dllexport) std::uint32_t OtherPlugin_FormID(const char* editorID)
{
	return Varnhollow::GetFormIDByEditorID(editorID);
}

extern "C" __declspec(dllexport) bool OtherPlugin_Info(Varnhollow::CacheInfo* info)
{
	return Varnhollow::GetEditorIDCacheInfo(info);
}

extern "C" __declspec(dllexport) bool OtherPlugin_FoundAll()
{
	return Varnhollow::FindGetFormEditorID() != nullptr && Varnhollow::FindGetFormIDByEditorID() != nullptr &&
		   Varnhollow::FindGetEditorIDCacheInfo() != nullptr;
}
