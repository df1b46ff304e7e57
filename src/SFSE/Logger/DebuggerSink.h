#pragma once
// A sink that writes to the debugger output, but only while a debugger is attached:
// without one, OutputDebugString costs a kernel call per line for nobody.

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include <windows.h>

namespace SFSE::log
{
	template <class Mutex>
	class debugger_sink final : public spdlog::sinks::base_sink<Mutex>
	{
	protected:
		void sink_it_(const spdlog::details::log_msg& msg) override
		{
			if (!::IsDebuggerPresent()) {
				return;
			}
			spdlog::memory_buf_t formatted;
			this->formatter_->format(msg, formatted);
			formatted.push_back('\0');
			::OutputDebugStringA(formatted.data());
		}

		void flush_() override {}
	};

	using debugger_sink_mt = debugger_sink<std::mutex>;
}
