#pragma once
// Title inference of web addresses: is_browser, extract_url, extract_domain.
