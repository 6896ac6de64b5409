#pragma once
// The list of handler plug-ins of one "AutoHandler.xml": one root element whose child elements
// each name a plug-in library ("src") and the handler kind it serves ("id", a CATALOG number).
#include <memory>
#include <string>
#include <vector>

#include "handler/host/plugin_module.h"

class TEnumPluginXml {
public:
    static constexpr int kLoadFailed = -5000;

    TEnumPluginXml() = default;
    TEnumPluginXml(const TEnumPluginXml&) = delete;
    TEnumPluginXml& operator=(const TEnumPluginXml&) = delete;
    // Releases every plug-in in list order (each disabled first) and frees its library.
    ~TEnumPluginXml();

    // 0 when the list is loaded; otherwise loads the file again: 0 when that works, else -5000.
    int enumerate();
    // Keeps the path (a bare name is taken in the program folder) and loads the list.
    bool load(const std::string& path);
    const std::string& getXmlPath() const { return m_xmlPath; }
    // 0 and the plug-in at `index`; -1 (out unchanged) past the end.
    int getPlugin(int index, TPluginModule** out) const;
    // 0 and the first plug-in with exactly this class name; -1 when none.
    int findByClassName(const std::string& name, TPluginModule** out) const;
    int getCount() const { return static_cast<int>(m_plugins.size()); }
    // Null past the end.
    const char* getSourcePath(int index) const;
    bool isLoaded() const { return m_loaded; }

    // Releases and frees every plug-in now, in list order; the list is empty afterwards.
    void clear();

private:
    // Parses the file; every second-level node whose library loads is appended. False when the
    // document does not load (the list is unchanged); true otherwise, also when no plug-in
    // could be loaded.
    bool loadFile();

    bool m_loaded = false;
    std::string m_xmlPath;
    std::vector<std::unique_ptr<TPluginModule>> m_plugins;
};
