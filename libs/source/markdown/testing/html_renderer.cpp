/*
 * Turns a parsed Markdown event stream into HTML by walking the events once and appending to a
 * single output string. Enter and exit events write the opening and closing tags and keep a stack
 * of open elements, while the events between them write escaped text, raw HTML or line breaks. A
 * few state fields steer that text: whether it stands in a code block, an HTML block or metadata,
 * and how many images are open, since an image's content becomes its alt text without tags. The
 * events must be properly nested, because exits pop what the enters pushed.
 */
#include "source/markdown/testing/html_renderer.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kiv::source::markdown::testing {

namespace {

// Works in one pass, so the ampersand of a written entity is not escaped again: `a<b&c` gives
// `a&lt;b&amp;c`. The single quote is left alone, which is why attribute values here must stand in
// double quotes.
void escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes what a URL may not hold, keeping existing escapes.
std::string encode_url(std::string_view s) {
  // Square brackets, the double quote, the backslash and the space are not in this set and get
  // encoded. The ampersand is, so callers must still run the result through escape before it goes
  // into an attribute.
  static constexpr std::string_view kKeep = ";/?:@&=+$,-_.!~*'()#";
  std::string out;
  // Goes byte by byte, so a character of several UTF-8 bytes becomes several escapes, for example
  // `é` becomes `%C3%A9`. A percent sign stays when two hex digits follow it and becomes `%25`
  // otherwise: `a b%20%zz` gives `a%20b%20%25zz`.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += '%';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Serves one rendering: the output and the state fields are not reset, so a second run would
// append to the first. It keeps a reference to the parse result, which must outlive it.
class Renderer {
 public:
  explicit Renderer(const ParsedMarkdown& p) : parsed_(p) {}

  std::string run() {
    for (std::size_t i = 0; i < parsed_.events.size(); ++i) event(parsed_.events[i]);
    return out_;
  }

 private:
  // Ends the current line unless the output is empty or already ends in a newline. Block elements
  // can therefore call it before and after their tags without producing blank lines.
  void cr() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  // Writes inline markup that must vanish inside an image, where the output stands within the open
  // alt attribute.
  void tag(std::string_view t) {
    if (disable_tags_ == 0) out_ += t;
  }
  // Tells whether a paragraph directly in an item of a tight list goes without its `<p>` tags. It
  // looks at the top of the stack as the paragraph's parent, so enter must ask before it pushes
  // the paragraph and exit after it has popped it. A paragraph in a quote within such an item has
  // the quote on top and keeps its tags.
  bool tight_paragraph() const {
    return stack_.size() >= 2 && stack_[stack_.size() - 1] == Element::Item && !tight_.empty() &&
           tight_.back();
  }

  void event(const Event& e) {
    const ElementDetail& d = parsed_.detail_of(e);
    switch (e.kind) {
      case EventKind::Text:
        // A text event in a code block is written as a line of its own, with the newline added
        // here. Text of a metadata block is dropped.
        if (in_code_block_) {
          escape(out_, e.text);
          out_ += '\n';
        } else if (!in_metadata_) {
          escape(out_, e.text);
        }
        return;
      case EventKind::Code:
        tag("<code>");
        escape(out_, e.text);
        tag("</code>");
        return;
      case EventKind::SoftBreak:
        out_ += '\n';
        return;
      case EventKind::HardBreak:
        tag("<br />");
        cr();
        return;
      case EventKind::Html:
        // Block HTML is copied unescaped with a newline after each event. Inline HTML is copied as
        // it is, but left out within an image's alt text.
        if (in_html_block_) {
          out_ += e.text;
          out_ += '\n';
        } else if (disable_tags_ == 0) {
          out_ += e.text;
        }
        return;
      case EventKind::TaskMarker:
        out_ += e.checked ? "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                          : "<input type=\"checkbox\" disabled=\"\" /> ";
        return;
      case EventKind::Enter:
        enter(e, d);
        return;
      case EventKind::Exit:
        exit(e, d);
        return;
    }
  }

  void enter(const Event& e, const ElementDetail& d) {
    switch (e.element) {
      case Element::Document:
        break;
      case Element::MetadataBlock:
        in_metadata_ = true;
        break;
      case Element::BlockQuote:
        cr();
        out_ += "<blockquote>";
        cr();
        break;
      case Element::List:
        cr();
        // The start number appears only when it differs from 1, so a list from 3 opens with `<ol
        // start="3">`.
        if (d.ordered)
          out_ += d.start == 1 ? "<ol>" : fmt::format("<ol start=\"{}\">", d.start);
        else
          out_ += "<ul>";
        cr();
        // Nested lists each have their own entry, so after an inner list ends the outer list's
        // tightness applies again.
        tight_.push_back(d.tight);
        break;
      case Element::Item:
        // No newline follows here: a tight item gives `<li>a</li>`, while in a loose one the
        // paragraph's own cr puts `<p>` on the next line.
        out_ += "<li>";
        break;
      case Element::Heading:
        cr();
        out_ += fmt::format("<h{}>", d.level);
        break;
      case Element::ThematicBreak:
        cr();
        out_ += "<hr />";
        cr();
        break;
      case Element::CodeBlock: {
        cr();
        out_ += "<pre><code";
        // Only the first word of the info string names the language: `rust ignore` gives
        // `language-rust`. An empty info string gives no class at all.
        std::string_view info = d.info;
        std::size_t space = info.find_first_of(" \t");
        if (space != std::string_view::npos) info = info.substr(0, space);
        if (!info.empty()) {
          out_ += " class=\"language-";
          escape(out_, info);
          out_ += '"';
        }
        out_ += '>';
        in_code_block_ = true;
        break;
      }
      case Element::HtmlBlock:
        cr();
        in_html_block_ = true;
        break;
      case Element::Paragraph:
        if (!tight_paragraph()) {
          cr();
          out_ += "<p>";
        }
        break;
      case Element::Table:
        cr();
        out_ += "<table>";
        cr();
        // Reset for each table, as the first body row opens `<tbody>` and the table's exit closes
        // it if it was opened. A table with just a head gets no body element.
        body_open_ = false;
        break;
      case Element::TableHead:
        // The head writes its own `<tr>`, since a TableRow event would open the table body.
        out_ += "<thead>\n<tr>";
        cr();
        break;
      case Element::TableRow:
        if (!body_open_) {
          out_ += "<tbody>";
          cr();
          body_open_ = true;
        }
        out_ += "<tr>";
        cr();
        break;
      case Element::TableCell: {
        // Indexed by the numeric value of the alignment, so that enum must keep the order none,
        // left, center, right from 0 to 3.
        static constexpr std::string_view kAlign[] = {"", " align=\"left\"", " align=\"center\"",
                                                      " align=\"right\""};
        out_ += fmt::format("<{}{}>", d.header ? "th" : "td", kAlign[static_cast<int>(d.alignment)]);
        break;
      }
      case Element::Emphasis:
        tag("<em>");
        break;
      case Element::Strong:
        tag("<strong>");
        break;
      case Element::Link:
        if (disable_tags_ == 0) {
          out_ += "<a href=\"";
          escape(out_, encode_url(d.destination));
          out_ += '"';
          if (!d.title.empty()) {
            out_ += " title=\"";
            escape(out_, d.title);
            out_ += '"';
          }
          out_ += '>';
        }
        break;
      case Element::Image:
        // The alt attribute is left open here, the content events fill it, and exit closes it. The
        // counter rises after the test so that the outermost image writes its own tag; an image
        // nested in it adds just its text: `![a ![b](x)](y)` gives one `<img>` with alt `a b`.
        if (disable_tags_ == 0) {
          out_ += "<img src=\"";
          escape(out_, encode_url(d.destination));
          out_ += "\" alt=\"";
        }
        ++disable_tags_;
        break;
      // The Code event writes the `<code>` tags itself, so nothing is due here.
      case Element::CodeSpan:
        break;
    }
    stack_.push_back(e.element);
  }

  void exit(const Event& e, const ElementDetail& d) {
    // Popped before the switch so that tight_paragraph sees the same parent as it did on enter.
    stack_.pop_back();
    switch (e.element) {
      case Element::Document:
        break;
      case Element::MetadataBlock:
        in_metadata_ = false;
        break;
      case Element::BlockQuote:
        cr();
        out_ += "</blockquote>";
        cr();
        break;
      case Element::List:
        cr();
        out_ += d.ordered ? "</ol>" : "</ul>";
        cr();
        tight_.pop_back();
        break;
      case Element::Item:
        out_ += "</li>";
        cr();
        break;
      case Element::Heading:
        out_ += fmt::format("</h{}>", d.level);
        cr();
        break;
      case Element::CodeBlock:
        out_ += "</code></pre>";
        cr();
        in_code_block_ = false;
        break;
      case Element::HtmlBlock:
        cr();
        in_html_block_ = false;
        break;
      case Element::Paragraph:
        if (!tight_paragraph()) {
          out_ += "</p>";
          cr();
        }
        break;
      case Element::Table:
        if (body_open_) {
          out_ += "</tbody>";
          cr();
        }
        out_ += "</table>";
        cr();
        break;
      case Element::TableHead:
        out_ += "</tr>\n</thead>";
        cr();
        break;
      case Element::TableRow:
        out_ += "</tr>";
        cr();
        break;
      case Element::TableCell:
        out_ += d.header ? "</th>" : "</td>";
        cr();
        break;
      case Element::Emphasis:
        tag("</em>");
        break;
      case Element::Strong:
        tag("</strong>");
        break;
      case Element::Link:
        tag("</a>");
        break;
      case Element::Image:
        // Lowered before the test, the reverse of enter, so the outermost image finds zero and
        // closes its alt attribute, then adds the title.
        --disable_tags_;
        if (disable_tags_ == 0) {
          out_ += '"';
          if (!d.title.empty()) {
            out_ += " title=\"";
            escape(out_, d.title);
            out_ += '"';
          }
          out_ += " />";
        }
        break;
      default:
        break;
    }
  }

  const ParsedMarkdown& parsed_;
  std::string out_;
  std::vector<Element> stack_;
  std::vector<bool> tight_;
  int disable_tags_ = 0;
  bool in_code_block_ = false;
  bool in_html_block_ = false;
  bool in_metadata_ = false;
  bool body_open_ = false;
};

}  // namespace

std::string render_html(const ParsedMarkdown& parsed) {
  return Renderer(parsed).run();
}

}  // namespace kiv::source::markdown::testing
