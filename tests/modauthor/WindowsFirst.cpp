// A mod author's source that includes <windows.h> first, with the Windows SDK's min and
// max macros in force, and the public header after it: the header compiles among them,
// and std::min and std::max still work once the author sets the macros aside.

#include <algorithm>
#include <cstdint>

#include <windows.h>

#include "SdkMinMax.h"

#include <Varnhollow/EditorID.h>

namespace
{
	constexpr int sdk_smaller = min(3, 7);
	constexpr int parenthesised = (std::max)(3, 7);
	static_assert(sdk_smaller == 3 && parenthesised == 7, "the SDK macros");
}

#undef min
#undef max

namespace
{
	constexpr int smaller = std::min(3, 7);
	constexpr int larger = std::max(3, 7);
	static_assert(smaller == 3 && larger == 7, "std::min and std::max");
}

extern "C" __declspec(dllexport) const char* OtherPlugin_EditorIDWindowsFirst(std::uint32_t formID)
{
	Varnhollow::GetFormEditorIDFunction* const function = Varnhollow::FindGetFormEditorID();
	const FARPROC raw = ::GetProcAddress(::GetModuleHandleW(L"Varnhollow.dll"), "GetFormEditorID");
	if (reinterpret_cast<void*>(function) != reinterpret_cast<void*>(raw)) {
		return nullptr;
	}
	return Varnhollow::GetFormEditorID(formID);
}
