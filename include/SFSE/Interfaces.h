#pragma once
// What the plugin knows of its host, SFSE, and the host's records it reads.
//
// The host's records are the host's own; the plugin relies only on the fields laid out
// here, at these byte offsets (x86-64, little-endian, 8-byte pointers). `Initialize`
// runs once per process on the host's loader thread and fills `Impl::API`; afterwards
// the record is only read, from any thread, without a lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace SFSE
{
	using PluginHandle = std::uint32_t;

	struct InitOptions
	{
		bool log = true;
		const char* logName = nullptr;
		const char* logPattern = nullptr;
		bool trampoline = false;
		std::uint64_t trampolineSize = 0;
		bool hook = true;
	};

	class MessagingInterface
	{
	public:
		static constexpr std::uint32_t kID = 1;
		static constexpr std::uint32_t kVersion = 1;

		struct Message
		{
			const char* sender;   // 0x00
			std::uint32_t type;   // 0x08
			std::uint32_t dataLen;
			void* data;
		};
		static_assert(offsetof(Message, type) == 0x08);

		using EventCallback = void (*)(Message*);

		bool RegisterListener(const char* sender, EventCallback listener) const;

		std::uint32_t interfaceVersion;                                          // 0x00
		bool (*registerListener)(PluginHandle, const char*, EventCallback);      // 0x08
	};
	static_assert(offsetof(MessagingInterface, registerListener) == 0x08);

	struct TrampolineInterface
	{
		static constexpr std::uint32_t kID = 2;
		static constexpr std::uint32_t kVersion = 1;

		std::uint32_t interfaceVersion;                                          // 0x00
		void* (*allocateFromBranchPool)(PluginHandle, std::uint64_t size);       // 0x08
	};
	static_assert(offsetof(TrampolineInterface, allocateFromBranchPool) == 0x08);

	struct MenuInterface
	{
		static constexpr std::uint32_t kID = 3;
		static constexpr std::uint32_t kVersion = 2;

		std::uint32_t interfaceVersion;
	};

	struct TaskInterface
	{
		static constexpr std::uint32_t kID = 4;
		static constexpr std::uint32_t kVersion = 1;

		std::uint32_t interfaceVersion;
	};

	class LoadInterface
	{
	public:
		// Asks the host for interface `id` and checks its version against what this
		// plugin knows of T: a newer one is logged ("interface definition is out of
		// date") and returned all the same. Null when the host has none.
		template <class T>
		T* QueryInterface(std::uint32_t id) const
		{
			return static_cast<T*>(query_checked(id, T::kVersion));
		}

		PluginHandle GetPluginHandle() const { return getPluginHandle(); }

		std::uint32_t words[4];                                                  // 0x00, the host's own
		void* (*queryInterface)(std::uint32_t id);                               // 0x10
		PluginHandle (*getPluginHandle)();                                       // 0x18

	private:
		void* query_checked(std::uint32_t id, std::uint32_t known_version) const;
	};
	static_assert(offsetof(LoadInterface, queryInterface) == 0x10);
	static_assert(offsetof(LoadInterface, getPluginHandle) == 0x18);

	struct PluginVersion
	{
		std::uint16_t major = 0;
		std::uint16_t minor = 0;
		std::uint16_t patch = 0;
		std::uint16_t build = 0;
	};

	void Initialize(const LoadInterface* load, InitOptions options);

	namespace Impl
	{
		struct API
		{
			static API& get();

			// Opens the plugin's log, once per process.
			static void InitLog();
			// The host's part of start-up: the plugin's identity, the log and the
			// host's interfaces. `Initialize` calls it before it sets up the game binding.
			static void Connect(const LoadInterface* load, InitOptions options);

			InitOptions options;
			std::string_view pluginName;
			PluginVersion pluginVersion;
			PluginHandle pluginHandle = 0xFFFFFFFF;
			TrampolineInterface* trampolineInterface = nullptr;
			MessagingInterface* messagingInterface = nullptr;
			MenuInterface* menuInterface = nullptr;
			TaskInterface* taskInterface = nullptr;
			std::mutex lock;
		};
	}

	// The packed plugin version of the host's record: bits 31-24 major, 23-16 minor,
	// 15-4 patch, 3-0 build.
	constexpr std::uint32_t pack_version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, std::uint32_t build)
	{
		return ((major & 0xFF) << 24) | ((minor & 0xFF) << 16) | ((patch & 0xFFF) << 4) | (build & 0xF);
	}

	constexpr PluginVersion unpack_version(std::uint32_t packed)
	{
		return { static_cast<std::uint16_t>((packed >> 24) & 0xFF), static_cast<std::uint16_t>((packed >> 16) & 0xFF),
			static_cast<std::uint16_t>((packed >> 4) & 0xFFF), static_cast<std::uint16_t>(packed & 0xF) };
	}

	// The version record the host reads from the plugin (exported as data).
	struct PluginVersionData
	{
		std::uint32_t dataVersion;           // 0x000
		std::uint32_t pluginVersion;         // 0x004
		char pluginName[256];                // 0x008
		char author[256];                    // 0x108
		std::uint32_t addressIndependence;   // 0x208
		std::uint32_t structureIndependence; // 0x20C
		std::uint32_t compatibleVersions[16];// 0x210
		std::uint32_t seVersionRequired;     // 0x250
		std::uint32_t reservedNonBreaking;   // 0x254
		std::uint32_t reservedBreaking;      // 0x258
	};
	static_assert(sizeof(PluginVersionData) == 0x25C);
	static_assert(offsetof(PluginVersionData, compatibleVersions) == 0x210);
}
