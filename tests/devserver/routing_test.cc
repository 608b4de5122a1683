// Where the dev server sends a visitor's request, as a table.
#include "devserver/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowyn::devserver {
namespace {

TEST(DevServerRouting, VisitorPort) {
  using K = VisitorRoute::Kind;
  struct Case {
    std::string target, host, referer;
    K kind;
    std::string where;  // forward: the url; redirect: the location
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"/abc/x?y=1", "t:8000", "", K::forward, "/x?y=1"},
      {"/abc", "t:8000", "", K::redirect, "/abc/", 301},
      {"/abc?q", "t:8000", "", K::redirect, "/abc/?q", 301},
      {"/x", "t:8000", "", K::notFound, ""},
      // A URL built without the prefix on a page under it goes back under it.
      {"/api/items?page=2", "t:8000", "http://t:8000/abc/list", K::redirect, "/abc/api/items?page=2", 307},
      {"/api", "T:8000", "http://t:8000/abc/", K::redirect, "/abc/api", 307},
      // Not from a page under the prefix, or not from this host.
      {"/api", "t:8000", "http://t:8000/other/", K::notFound, ""},
      {"/api", "t:8000", "http://t:8000/abcd/", K::notFound, ""},
      {"/api", "t:8000", "http://t:8000/abc", K::notFound, ""},
      {"/api", "t:8000", "http://evil.example/abc/", K::notFound, ""},
      {"/api", "t:8000", "not a url", K::notFound, ""},
      {"*", "t:8000", "http://t:8000/abc/", K::notFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.referer);
    const VisitorRoute r = routeVisitor(c.target, c.host, "abc", {}, false, c.referer);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::forward) {
      EXPECT_EQ(r.url, c.where);
      EXPECT_EQ(r.routingMode, "relay");
    }
    if (c.kind == K::redirect) {
      EXPECT_EQ(r.location, c.where);
      EXPECT_EQ(r.status, c.status);
    }
  }
}

}  // namespace
}  // namespace ferrowyn::devserver
