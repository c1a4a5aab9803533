// The web side of the source tests: a plain fake web server that every test host name
// reaches through the test seams ("*.fake.test" and the YouTube hosts resolve to a public
// address, their port-80 and port-443 connections land on the fakes), a TLS fake for the
// oEmbed endpoint and YouTube, and host names that resolve to private, mixed, no or slow
// answers. Test helper.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/test_seams.h"
#include "sources_fixture.h"
#include "support/fakes/fake_server.h"

namespace lumeth::sources_test {

inline const net::IpAddress kPublicAddress = net::IpAddress::v4(93, 184, 216, 34);

// Resolution answers of the test hosts.
inline Result<std::vector<net::IpAddress>, std::string> resolve_test_host(const std::string& host, std::uint16_t) {
    using Addresses = std::vector<net::IpAddress>;
    if (host == "private.fake.test") return Addresses{net::IpAddress::v4(10, 0, 0, 7)};
    if (host == "mixed.fake.test") return Addresses{kPublicAddress, net::IpAddress::v4(127, 0, 0, 1)};
    if (host == "empty.fake.test") return Addresses{};
    if (host == "nowhere.fake.test") return std::unexpected(std::string("Name or service not known"));
    if (host == "slow.fake.test") {
        std::this_thread::sleep_for(std::chrono::milliseconds(3'300));
        return Addresses{kPublicAddress};
    }
    if (host == "broken.fake.test") throw std::runtime_error("resolver crashed");
    if (host.ends_with(".fake.test") || host == "publish.twitter.com" || host == "x.com" || host == "www.youtube.com" ||
        host == "youtu.be" || host == "m.youtube.com")
        return Addresses{kPublicAddress};
    return std::unexpected(std::string("Name or service not known"));
}

// The page hosts the tests use; each one's port 80 and 443 reach the fakes.
inline const char* const kPageHosts[] = {"news.fake.test", "blog.fake.test", "hop.fake.test", "other.fake.test",
                                         "mixed.fake.test"};

class WebFixture : public SourcesFixture {
protected:
    WebFixture() {
        net::test_seams::reset();
        for (const char* host : kPageHosts) net::test_seams::add_connect_to(host, 80, "127.0.0.1", web.port());
        for (const char* host : {"publish.twitter.com", "www.youtube.com", "youtu.be", "m.youtube.com"})
            net::test_seams::add_connect_to(host, 443, "127.0.0.1", tls.port());
        net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
        net::test_seams::set_resolver(resolve_test_host);
    }
    ~WebFixture() override { net::test_seams::reset(); }

    // A page answered at `path` of every page host.
    void page(const std::string& path, const std::string& html, const std::string& type = "text/html; charset=utf-8") {
        web.route("GET", path, [html, type](const fakes::RecordedRequest&) { return fakes::Reply::text(200, html, type); });
    }
    void redirect(const std::string& path, const std::string& location, int status = 302) {
        web.route("GET", path, [location, status](const fakes::RecordedRequest&) {
            fakes::Reply reply;
            reply.status = status;
            reply.headers = {{"Location", location}, {"Content-Type", "text/html"}};
            return reply;
        });
    }

    HttpResponse ingest(const std::string& url, const std::optional<std::string>& project_id = std::nullopt,
                        const std::string& token = {}) const {
        Json body{{"url", url}};
        if (project_id) body["project_id"] = *project_id;
        return call("POST", "/api/v1/sources/ingest/url", body, token);
    }

    fakes::FakeServer web;
    fakes::FakeServer tls{fakes::ServerOptions{.tls = true}};
};

// An article page of some length with a title, a meta description and boilerplate around.
inline std::string article_page(const std::string& title, const std::string& description, int paragraphs = 6,
                                const std::string& charset_meta = "") {
    std::string page = "<!DOCTYPE html><html><head>" + charset_meta + "<title>" + title + " | The Fake Times</title>";
    if (!description.empty()) page += "<meta name=\"description\" content=\"" + description + "\">";
    page += "</head><body><nav class=\"menu\"><a href=\"/\">Home</a><a href=\"/world\">World</a></nav>"
            "<div class=\"sidebar\"><p>Subscribe to our newsletter for the weekly digest of stories.</p></div>"
            "<article><h1>" + title + "</h1>";
    for (int i = 0; i < paragraphs; ++i)
        page += "<p>The river rose slowly through the night, and by morning the low fields along the bank were under "
                "water, paragraph " + std::to_string(i + 1) + ".</p>";
    page += "</article><footer><p>All rights reserved by The Fake Times and its partners.</p></footer></body></html>";
    return page;
}

}  // namespace lumeth::sources_test
