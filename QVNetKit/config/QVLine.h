#pragma once
// Base of every object made from one line of a profile: the line as read, its
// clean text (before the comment, spaces outside quotes removed), the comment,
// the line number, an identifier and an error text with an advisory flag.
//
// Line objects are built in two steps so that a subclass's parser runs from the
// base constructors: make the object, then call one of the `initWith...`
// operations. The `create...` helpers do both and give nullptr when the line is
// refused. Nothing here throws for any text.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QVDataExtensions.h"
#include "QVLogManager.h"

class QVLine : public QVLogProtocol {
public:
    QVLine() = default;
    QVLine(const QVLine&) = default;
    QVLine& operator=(const QVLine&) = default;
    ~QVLine() override = default;

    // Fields, all read-write.
    bool errorIsAdvisory = false;
    int64_t id_ = 0;                     // assigned by a manager that numbers its lines
    int64_t lineNum = 0;                 // 0 when none was given
    std::string oriString;               // the line as read, comment included
    std::string string;                  // clean text
    std::optional<std::string> comment;  // absent when the line has no comment
    std::optional<std::string> error;    // absent when none

    // Configuration lines log under "Configuration".
    static int64_t logSectionOfClass() { return QVLogSectionConfiguration; }
    int64_t logSection() const override { return logSectionOfClass(); }

    // ---- Class operations (stateless) ----

    // First comment marker ("#", ";" or "//" outside quotes, at index 0 or after
    // white space) as a byte range of the UTF-8 text; {QVNotFound, 0} when
    // there is none. Markers are ASCII, so byte offsets split the text exactly
    // where a character offset would.
    static QVRange commentMarkerRangeInString(std::string_view text);
    static std::string stringByRemovingSpacesOutsideQuotes(std::string_view text);
    // The text before the first comment marker (the whole text without one).
    static std::string contentStringOfString(std::string_view text);
    // For grammars whose fields are separated by spaces that must survive: the
    // text before the marker ("//", or "#" with `hashComments`), untrimmed.
    // `comment`, when given, receives the trimmed comment only when one exists.
    static std::string contentOfSpaceSeparatedLine(std::string_view text, bool hashComments,
                                                   std::string* comment = nullptr);

    // ---- Construction ----

    // Parses the text into this object; false when the line is refused (the
    // base never refuses). Subclasses override this one-argument form, call the
    // base first, and add `using QVLine::initWithString;` to keep the overload.
    virtual bool initWithString(std::string_view text);
    // initWithString (through the receiver, so a subclass parser runs), then
    // the line number when it succeeded.
    bool initWithString(std::string_view text, int64_t lineNum);
    // Any source that has `oriString` and `lineNum` (a line object, a profile
    // line entry), given by pointer or smart pointer; false for a null source.
    template <class Source>
    bool initWithLine(const Source& source) {
        if (!source) return false;
        return QVLine::initWithString(std::string_view(source->oriString),
                                      int64_t(source->lineNum));
    }
    // No comment handling: `string` is the text with every U+0020 removed.
    void initWithNoCommentString(std::string_view text);

    // The text that writes the line back; the base answers `oriString`.
    virtual std::string toString() const;
    // A new object of the receiver's own class parsed from `toString()`; line
    // number, identifier, error and advisory flag are not carried over.
    // nullptr when the written form does not parse again.
    virtual std::shared_ptr<QVLine> copy() const;
    // Drops `oriString` and `string` once a profile has been loaded.
    virtual void freeLineStrings();

    // Typed helpers: make a T and run the matching initialiser.
    template <class T = QVLine>
    static std::shared_ptr<T> createWithString(std::string_view text) {
        auto line = std::make_shared<T>();
        if (!static_cast<QVLine&>(*line).initWithString(text)) return nullptr;
        return line;
    }
    template <class T = QVLine>
    static std::shared_ptr<T> createWithString(std::string_view text, int64_t lineNum) {
        auto line = std::make_shared<T>();
        if (!static_cast<QVLine&>(*line).initWithString(text, lineNum)) return nullptr;
        return line;
    }
    template <class T = QVLine, class Source>
    static std::shared_ptr<T> createWithLine(const Source& source) {
        auto line = std::make_shared<T>();
        if (!static_cast<QVLine&>(*line).initWithLine(source)) return nullptr;
        return line;
    }
    template <class T>
    std::shared_ptr<T> copyAs() const {
        return std::dynamic_pointer_cast<T>(copy());
    }

protected:
    // A fresh, uninitialised object of the receiver's class; used by `copy`.
    // Every subclass overrides it.
    virtual std::shared_ptr<QVLine> newInstance() const { return std::make_shared<QVLine>(); }
};
