// The web front stack (VORNWd_web.cpp): the nginx and php-fpm supervisors,
// each a probed server on a thread of its own ("nginx", "php") started by
// VORNWd::httpd.
#pragma once

namespace VORN {

[[noreturn]] void tknginx();
[[noreturn]] void tkphp_fpm();
// One pass of each loop (after nginx's one-time preparation), pause included.
// Records name origin, the signature of the loop's thread body.
void NginxPass(const char* origin);
void PhpFpmPass(const char* origin);
// nginx's one-time preparation: working directories and systemctl lines.
void NginxPrepare(const char* origin);

}  // namespace VORN
