/* migrate/profimage -- the query operations on a ProfileImage that both profile
 * readers put into their operation tables (internal to migrate/). */
#ifndef TAVELIN_MIGRATE_PROFIMAGE_H
#define TAVELIN_MIGRATE_PROFIMAGE_H

#include "migrate/profile.h"

/* Builds the sorted name indexes of the image and of each application. */
void profImageIndex(ProfileImage* image);

/* The OS/2 profile queries over an image handle (see the TNI query rules: a too
 * small buffer gets what fits and failure; lists end with an extra NUL). */
int profImageQuerySize(void* handle, const char* app, const char* key, uint32_t* size);
int profImageQueryData(void* handle, const char* app, const char* key, void* buffer,
                       uint32_t* size);
uint32_t profImageQueryString(void* handle, const char* app, const char* key,
                              const char* defaultText, char* buffer, uint32_t bufferSize);

#endif
