// The editor-ID index's view of this process's threads (`Fixes::ProcessThreads`). A file
// of its own, so that the cache benchmark and the tests build the very same function.
#include <windows.h>

#include "Fixes/EditorIDCache.h"

namespace Fixes
{
	bool ProcessThreads::thread_alive(std::uint32_t thread) noexcept
	{
		const HANDLE handle = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread);
		if (handle == nullptr) {
			// No thread has that ID. Any other failure means a thread has it that this
			// process cannot open, which is kept for alive: a hazard is skipped only when
			// its owner has surely ended.
			return ::GetLastError() != ERROR_INVALID_PARAMETER;
		}
		// An ID that a thread of another process has now is no longer one of ours.
		const bool ours = ::GetProcessIdOfThread(handle) == ::GetCurrentProcessId();
		const bool running = ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
		::CloseHandle(handle);
		return ours && running;
	}
}
