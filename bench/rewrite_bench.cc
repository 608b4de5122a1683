// Throughput of path-prefix rewriting on generated pages of about 1 MiB: an
// HTML page, a style sheet and a script, all rewritten for the prefix /abc.
//
//   ferrowyn_rewrite_bench [--write-inputs=DIR] [benchmark flags]
//
// --write-inputs stores page.html, style.css and app.js and their rewritten
// forms (*.out) in DIR, so that bench/rewrite_reference.py can run the same
// rules on the same bytes and check that it gets the same output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "forwarding/rewrite.h"

namespace {

constexpr size_t targetSize = 1 << 20;
constexpr std::string_view prefix = "/abc";

// A fixed pseudo-random sequence, so every run sees the same bytes.
struct Lcg {
  uint64_t state = 0x2545F4914F6CDD1DULL;
  uint32_t next(uint32_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % below;
  }
};

const char* const words[] = {"tunnel", "service", "request", "local", "gateway", "status", "the",  "of",
                             "and",    "visitor", "server",  "page",  "address", "static", "user", "data"};

std::string sentence(Lcg& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += words[r.next(std::size(words))];
  }
  return s;
}

// A documentation-like page: a head with style sheets and scripts, then
// sections of navigation, prose (some of it Chinese), images with srcset,
// inline styles and forms; about one tag in four carries a root-relative URL.
std::string makeHTML() {
  Lcg r;
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>文档 - Ferrowyn</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/css/main.css\">\n"
      "<link rel=\"icon\" href=\"/favicon.ico\">\n"
      "<script src=\"/static/js/app.js\" defer></script>\n"
      "<style>body{background:url(/static/img/bg.png) repeat}</style>\n</head>\n<body>\n";
  for (int n = 0; s.size() < targetSize - 200; ++n) {
    s += "<nav class=\"menu\"><ul>\n";
    for (int i = 0; i < 5; ++i) {
      s += "<li><a class=\"item\" href=\"" + std::string(r.next(3) ? "/docs/" : "https://example.com/") +
           std::to_string(r.next(1000)) + "\">" + sentence(r, 2) + "</a></li>\n";
    }
    s += "</ul></nav>\n<section id=\"s" + std::to_string(n) + "\">\n<h2>" + sentence(r, 4) + "</h2>\n";
    s += "<p>" + sentence(r, 40) + " 本地服务通过隧道访问，无需任何入站配置。 <a href=\"guide/" +
         std::to_string(n) + ".html\">" + sentence(r, 3) + "</a> " + sentence(r, 30) + "</p>\n";
    s += "<img class=\"figure\" src=\"/static/img/f" + std::to_string(n) + ".png\" srcset=\"/static/img/f" +
         std::to_string(n) + "@2x.png 2x, /static/img/f" + std::to_string(n) + "@3x.png 3x\" alt=\"" +
         sentence(r, 3) + "\">\n";
    s += "<div class=\"card\" style=\"background-image:url('/static/img/c" + std::to_string(r.next(50)) +
         ".jpg')\"><p>" + sentence(r, 25) + "</p></div>\n";
    if (n % 4 == 0) {
      s += "<form method=\"post\" action=\"/api/search\"><input type=\"text\" name=\"q\">"
           "<button type=\"submit\" formaction=\"/api/search?all=1\">" +
           sentence(r, 1) + "</button></form>\n";
    }
    s += "<pre><code>curl -s http://localhost:8080/api/v1/items | jq .</code></pre>\n</section>\n";
  }
  s += "</body>\n</html>\n";
  return s;
}

// A style sheet: imports, then rules, some with url( references.
std::string makeCSS() {
  Lcg r;
  std::string s = "@import '/static/css/reset.css';\n@import \"/static/css/fonts.css\";\n";
  for (int n = 0; s.size() < targetSize - 200; ++n) {
    s += ".c" + std::to_string(n) + " > ." + words[r.next(std::size(words))] + " {\n  margin: " +
         std::to_string(r.next(20)) + "px " + std::to_string(r.next(20)) + "px;\n  color: #" +
         std::to_string(100000 + r.next(800000)) + ";\n  font-family: \"Helvetica Neue\", Arial, sans-serif;\n";
    switch (r.next(4)) {
      case 0: s += "  background: url(/static/img/i" + std::to_string(n) + ".png) no-repeat;\n"; break;
      case 1: s += "  background-image: url( \"/static/img/j" + std::to_string(n) + ".svg\" );\n"; break;
      case 2: s += "  background-image: url(data:image/gif;base64,R0lGODlhAQABAAAAACw=);\n"; break;
      default: s += "  transition: opacity 0.3s ease-in-out, transform 0.2s;\n"; break;
    }
    s += "}\n";
  }
  return s;
}

// A script: modules of functions that call fetch, build URLs and navigate,
// among ordinary code.
std::string makeJS() {
  Lcg r;
  std::string s = "\"use strict\";\n";
  for (int n = 0; s.size() < targetSize - 200; ++n) {
    const std::string id = std::to_string(n);
    s += "function load" + id + "(id, opts) {\n  const items = [];\n  for (let i = 0; i < opts.count; i++) {\n"
         "    items.push({ id: i, name: '" + sentence(r, 2) + "', done: false });\n  }\n";
    switch (r.next(5)) {
      case 0: s += "  return fetch('/api/items/' + id, { method: 'GET' }).then(r => r.json());\n"; break;
      case 1: s += "  const u = new URL(\"/api/v1/search?q=\" + encodeURIComponent(id), location.origin);\n"; break;
      case 2: s += "  if (!opts.ok) { window.location.href = '/login?next=" + id + "'; }\n"; break;
      case 3: s += "  return fetch(`/api/items/${id}`).then(r => r.text());\n"; break;
      default: s += "  console.log('" + sentence(r, 6) + "', items.length);\n"; break;
    }
    s += "  return items.filter(x => !x.done).map(x => x.name.toUpperCase());\n}\n";
  }
  return s;
}

const std::string& htmlInput() { static const std::string s = makeHTML(); return s; }
const std::string& cssInput() { static const std::string s = makeCSS(); return s; }
const std::string& jsInput() { static const std::string s = makeJS(); return s; }

template <std::string (*Rewrite)(std::string_view, std::string_view), const std::string& (*Input)()>
void BM_Rewrite(benchmark::State& state) {
  const std::string& in = Input();
  Rewrite(in, prefix);  // the rule list is built outside the timed loop
  for (auto _ : state) {
    std::string out = Rewrite(in, prefix);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Rewrite<ferrowyn::rewriteHTML, htmlInput>)->Name("rewriteHTML")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite<ferrowyn::rewriteCSS, cssInput>)->Name("rewriteCSS")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite<ferrowyn::rewriteJS, jsInput>)->Name("rewriteJS")->Unit(benchmark::kMillisecond);

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

bool writeInputs(const std::string& dir) {
  return writeFile(dir + "/page.html", htmlInput()) && writeFile(dir + "/style.css", cssInput()) &&
         writeFile(dir + "/app.js", jsInput()) &&
         writeFile(dir + "/page.html.out", ferrowyn::rewriteHTML(htmlInput(), prefix)) &&
         writeFile(dir + "/style.css.out", ferrowyn::rewriteCSS(cssInput(), prefix)) &&
         writeFile(dir + "/app.js.out", ferrowyn::rewriteJS(jsInput(), prefix));
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view flag = "--write-inputs=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) {
      if (!writeInputs(std::string(arg.substr(flag.size())))) {
        std::cerr << "cannot write the inputs to " << arg.substr(flag.size()) << "\n";
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
