#pragma once
// One handler plug-in library: loaded from the program folder, its four exports bound by name,
// and the one action object it made.
#include <memory>
#include <optional>
#include <string>

#include "contracts/handler_plugin.h"
#include "platform/library_loader.h"

class TPluginModule {
public:
    TPluginModule() = default;
    TPluginModule(const TPluginModule&) = delete;
    TPluginModule& operator=(const TPluginModule&) = delete;
    // Disables the action (its reader has ended), releases it through the library, then frees
    // the library.
    ~TPluginModule();

    // Keeps `path` as the source path and binds the library.
    bool load(const std::string& path);
    // Loads the library named by the source path and binds PluginType, ClassName and
    // CreateInstance; false (library freed again) when it does not load, an export is missing or
    // CreateInstance does not answer 0. Only files in the program folder are loaded: a bare name
    // there, an absolute path inside it, or a relative path under it; "Name.dll" stands for
    // "libName.so".
    bool loadLibrary();
    // Disables the action and releases it through the library's ReleaseInstance when the
    // library has one; the action is gone afterwards either way.
    void releaseInstance();
    void freeLibrary();

    IAction* getInstance() const { return m_instance; }
    const std::string& getId() const { return m_id; }
    void setId(std::string id) { m_id = std::move(id); }
    const std::string& getClassName() const { return m_className; }
    const std::string& getSourcePath() const { return m_sourcePath; }
    int getPluginType() const { return m_pluginType; }
    // From the library's version record; empty when it has none.
    const std::string& getFileDescription() const { return m_fileDescription; }
    const std::string& getFileVersion() const { return m_fileVersion; }
    // Why the last load failed.
    const std::string& getLoadError() const { return m_loadError; }

    // The library file that `source` names, as DynamicLibrary::open takes it.
    static std::string libraryFileFor(const std::string& source);

private:
    bool fail(std::string why);

    std::string m_sourcePath;
    std::optional<platform::DynamicLibrary> m_library;
    int m_pluginType = 0;
    std::string m_className;
    std::string m_id;
    IAction* m_instance = nullptr;
    std::string m_fileDescription;
    std::string m_fileVersion;
    std::string m_loadError;
};
