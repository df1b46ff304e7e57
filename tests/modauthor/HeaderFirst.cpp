// A mod author's source that includes the public header first and <windows.h> after it:
// the header alone leaves no min or max macro and none of the Windows API behind, and
// its declarations agree with the ones <windows.h> makes afterwards.

#include <algorithm>
#include <cstdint>

#include <Varnhollow/EditorID.h>

#include "HeaderLeftAlone.h"

namespace
{
	constexpr int smaller = std::min(3, 7);
	constexpr int larger = std::max(3, 7);
	static_assert(smaller == 3 && larger == 7, "std::min and std::max");
}

#include <windows.h>

#include "SdkMinMax.h"

extern "C" __declspec(dllexport) const char* OtherPlugin_EditorIDHeaderFirst(std::uint32_t formID)
{
	// The header's function and the SDK's own declarations name the same kernel32 entry.
	const HMODULE module = ::GetModuleHandleW(L"Varnhollow.dll");
	if ((module == nullptr) != (Varnhollow::FindGetFormEditorID() == nullptr)) {
		return nullptr;
	}
	return Varnhollow::GetFormEditorID(formID + static_cast<std::uint32_t>(min(0, 1) * max(0, 1)));
}
