// A placeholder page until the studio's single-file build is embedded here. It already talks to the
// server the way the studio does: same origin only, under the page's security headers.
#include "app/embedded_webui_page.h"

namespace quorvel::server {
namespace {

constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>mellorin studio</title>
<style>body{font-family:system-ui,sans-serif;margin:3rem auto;max-width:40rem;line-height:1.5}</style>
</head>
<body>
<h1>mellorin studio</h1>
<p>The studio page is not part of this build yet. The server's API answers at <code>/v1/</code>.</p>
<p id="health">Checking the server&hellip;</p>
<script>
fetch('/health').then(r => r.json()).then(h => {
  document.getElementById('health').textContent = 'Server status: ' + h.status + ', models: ' + h.models;
}).catch(e => { document.getElementById('health').textContent = 'Server unavailable: ' + e; });
</script>
</body>
</html>
)html";

}  // namespace

std::string_view embedded_webui_page() {
    return kPlaceholderPage;
}

}  // namespace quorvel::server
