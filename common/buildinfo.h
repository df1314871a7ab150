/* common/buildinfo -- the version of this build, shared by the three programs. */
#ifndef TAVELIN_COMMON_BUILDINFO_H
#define TAVELIN_COMMON_BUILDINFO_H

#ifdef __cplusplus
extern "C" {
#endif

const char* tavelinVersion(void); /* "major.minor.patch" */

#ifdef __cplusplus
}
#endif

#endif
