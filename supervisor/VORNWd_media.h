// Media and video (VORNWd_media.cpp): the cloud media server, the wine
// companion and the environment the wine programs need. Their starters
// (tembra, tembra2, fendro) are members of VORNWd.
#pragma once

namespace VORN {

// The cloud media server's thread body.
void tkTEMBRAs_CS();
// Starts a thread running tkTEMBRAs_CS and returns at once (the local media
// server's thread and the console menu start it).
void StartCloudMedia();
// One pass of the cloud media loop with the front proxy off: a running
// "vorn-tembra-cs.exe" is looked at again after 5 s, else the program runs
// until it ends; pause included. Records name origin, the loop's signature.
void TembraCsPass(const char* origin);
// One pass of the wine companion's loop, pause included. A running
// "tembra2.exe" is looked at again after 5 s instead of started twice.
// Records name origin, the signature of the loop's thread body.
void Tembra2Pass(const char* origin);
// Sets WINEDEBUG=-all and WINEPREFIX=/vorn/app/win for the whole process
// (children started afterwards inherit them). Safe while other threads start
// programs: the environment array in use is never freed.
void SetWineEnvironment();

}  // namespace VORN
