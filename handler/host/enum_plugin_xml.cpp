/*
 * Reads an XML list of plug-ins and keeps the modules that load, in list order. enumerate and load
 * both go through loadFile, which resolves the path, reads and parses the file, then tries each
 * node two levels down. m_plugins owns the modules; getPlugin and findByClassName lend out
 * pointers that hold until clear or the destructor.
 */
#include "handler/host/enum_plugin_xml.h"

#include <pugixml.hpp>

#include "base/system_logger.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"

TEnumPluginXml::~TEnumPluginXml() { clear(); }

void TEnumPluginXml::clear() {
    // In list order, each one disabled and released before its library goes.
    for (auto& plugin : m_plugins) plugin.reset();
    m_plugins.clear();
}

int TEnumPluginXml::enumerate() {
    // A call after a success reads nothing; after a failure m_loaded is still false, so the file
    // is tried again.
    if (m_loaded) return 0;
    m_loaded = loadFile();
    return m_loaded ? 0 : kLoadFailed;
}

bool TEnumPluginXml::load(const std::string& path) {
    m_xmlPath = path;
    m_loaded = loadFile();
    return m_loaded;
}

bool TEnumPluginXml::loadFile() {
    // A name without either slash is taken in the program folder; one like "./list.xml" goes to
    // findPath as it stands.
    const bool bare = m_xmlPath.find('/') == std::string::npos && m_xmlPath.find('\\') == std::string::npos;
    const auto file = bare ? platform::findPath((platform::programFolder() / m_xmlPath).string())
                           : platform::findPath(m_xmlPath);
    // Read as every file of the settings is: never through another user's link, never from a FIFO.
    std::string why;
    const auto text = platform::readFileAt(file, std::size_t(16) << 20, &why, true);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        text ? document.load_buffer(text->data(), text->size()) : pugi::xml_parse_result();
    // Tested before parsed: a default xml_parse_result is a failure too, and its description would
    // hide why the read failed.
    if (!text) {
        const std::string line = "Handler plug-in list " + file.string() + ": " + why;
        TSystemLogger::instance().log(1, __func__, __LINE__, line.c_str());
        return false;
    }
    if (!parsed) {
        const std::string line = "Handler plug-in list " + file.string() + ": " + parsed.description();
        TSystemLogger::instance().log(1, __func__, __LINE__, line.c_str());
        return false;
    }
    for (pugi::xml_node outer : document.children()) {
        for (pugi::xml_node inner : outer.children()) {
            auto plugin = std::make_unique<TPluginModule>();
            if (!plugin->load(inner.attribute("src").value())) {
                // Comments and text nodes come through this loop as well, and when they do not
                // load they are passed over without a log line. A plug-in that fails does not fail
                // the list: the result is true even when none was kept.
                if (inner.type() == pugi::node_element) {
                    const std::string line = "Handler plug-in \"" + std::string(inner.attribute("src").value()) +
                                             "\" not used: " + plugin->getLoadError();
                    TSystemLogger::instance().log(1, __func__, __LINE__, line.c_str());
                }
                continue;
            }
            plugin->setId(inner.attribute("id").value());
            m_plugins.push_back(std::move(plugin));
        }
    }
    return true;
}

int TEnumPluginXml::getPlugin(int index, TPluginModule** out) const {
    if (index < 0 || index >= getCount()) return -1;
    if (out) *out = m_plugins[static_cast<std::size_t>(index)].get();
    return 0;
}

int TEnumPluginXml::findByClassName(const std::string& name, TPluginModule** out) const {
    // When two modules have the same class name, the first in the list is found; without a match
    // out stays untouched.
    for (const auto& plugin : m_plugins) {
        if (plugin->getClassName() == name) {
            if (out) *out = plugin.get();
            return 0;
        }
    }
    return -1;
}

// An index out of range gives nullptr, so the result must be tested before a std::string is made
// from it.
const char* TEnumPluginXml::getSourcePath(int index) const {
    if (index < 0 || index >= getCount()) return nullptr;
    return m_plugins[static_cast<std::size_t>(index)]->getSourcePath().c_str();
}
