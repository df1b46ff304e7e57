/*
 * Connects the plugin to its loader and sets up its log. Connect stores the options, reads the
 * plugin's name, version and handle once, starts the log if asked, then fetches four interfaces on
 * each call. The results land in the single API object behind get, which RegisterListener also
 * reads for the plugin handle, so Connect has to run before a listener is registered.
 */
#include <filesystem>
#include <memory>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <windows.h>

#include "Platform/Once.h"
#include "Platform/PluginModule.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Logger.h"
#include "../Logger/DebuggerSink.h"
#include "../Logger/LogFile.h"

namespace SFSE
{
	namespace
	{
		using Platform::once;

		constexpr const char* default_pattern = "[%T.%e] [%=5t] [%L] %v";

		void read_identity(Impl::API& api)
		{
			const auto module = static_cast<HMODULE>(Platform::plugin_module());
			// GetProcAddress finds exported data as well as functions; here it gives the address
			// of the version record. Without that export, the name and version keep their earlier
			// values.
			const auto record = reinterpret_cast<const PluginVersionData*>(::GetProcAddress(module, "SFSEPlugin_Version"));
			if (record != nullptr) {
				api.pluginName = record->pluginName;
				api.pluginVersion = unpack_version(record->pluginVersion);
			}
		}

	}

	void* LoadInterface::query_checked(std::uint32_t id, std::uint32_t known_version) const
	{
		void* result = queryInterface(id);
		// The version is read from the first four bytes of the interface. One newer than
		// known_version, say 3 against 2, is logged, but the pointer is still returned.
		if (result != nullptr && *static_cast<const std::uint32_t*>(result) > known_version) {
			log::error("interface definition is out of date");
		}
		return result;
	}

	bool MessagingInterface::RegisterListener(const char* sender, EventCallback listener) const
	{
		const bool accepted = registerListener(Impl::API::get().pluginHandle, sender, listener);
		if (!accepted) {
			log::error("Failed to register messaging listener for {}", sender);
		}
		return accepted;
	}

	namespace Impl
	{
		API& API::get()
		{
			static API api;
			return api;
		}

		void API::InitLog()
		{
			static INIT_ONCE guard = INIT_ONCE_STATIC_INIT;
			once(guard, [] {
				auto& api = get();
				const auto folder = log::log_directory();
				if (!folder) {
					return;
				}
				std::shared_ptr<spdlog::logger> logger;
				std::optional<std::string> moved;
				try {
					const std::string base =
						api.options.logName != nullptr ? std::string(api.options.logName) : std::string(api.pluginName);
					const std::filesystem::path path = *folder / std::filesystem::u8path(base + ".log");
					auto file = log::open_log_file(path);
					moved = file.moved;
					auto debugger = std::make_shared<log::debugger_sink_mt>();
					logger = std::make_shared<spdlog::logger>("global", spdlog::sinks_init_list{ file.sink, debugger });
				} catch (const std::exception& e) {
					// No log file (a read-only folder, a file where a folder should be):
					// the plugin still runs, and its lines go to the console logger.
					log::error("failed to open log file: {}", e.what());
					return;
				}
				logger->set_level(spdlog::level::info);
				// Each line at info or above is flushed at once, so the last ones are in the file
				// even when fatal ends the process without running destructors.
				logger->flush_on(spdlog::level::info);
				spdlog::set_default_logger(logger);
				// set_pattern reaches the loggers spdlog has registered, so the new one must be
				// made the default first.
				spdlog::set_pattern(api.options.logPattern != nullptr ? api.options.logPattern : default_pattern,
					spdlog::pattern_time_type::local);

				const auto& v = api.pluginVersion;
				log::info("{} v{}.{}.{}.{}", api.pluginName, v.major, v.minor, v.patch, v.build);
				if (moved) {
					log::warn("{}", *moved);
				}
			});
		}
	}

	void Impl::API::Connect(const LoadInterface* load, InitOptions options)
	{
		auto& api = get();
		api.options = options;

		// Identity comes before InitLog, which falls back on pluginName for the file name and
		// prints the version.
		static INIT_ONCE identity = INIT_ONCE_STATIC_INIT;
		once(identity, [&] {
			read_identity(api);
			api.pluginHandle = load->GetPluginHandle();
		});

		if (api.options.log) {
			InitLog();
		}

		api.messagingInterface = load->QueryInterface<MessagingInterface>(MessagingInterface::kID);
		api.trampolineInterface = load->QueryInterface<TrampolineInterface>(TrampolineInterface::kID);
		api.menuInterface = load->QueryInterface<MenuInterface>(MenuInterface::kID);
		api.taskInterface = load->QueryInterface<TaskInterface>(TaskInterface::kID);
	}
}
