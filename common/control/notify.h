/* common/control/notify -- tells the service manager that started the program what it is
 * doing (systemd's notification protocol through libsystemd): ready to serve,
 * re-reading its configuration, stopping. Without NOTIFY_SOCKET in the environment
 * every call does nothing. No state of its own; any thread. */
#ifndef TAVELIN_COMMON_NOTIFY_H
#define TAVELIN_COMMON_NOTIFY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The program serves: its listeners are open and control requests are taken. Sent
 * at start-up and again when a re-configuration is done. */
void notifyReady(void);
/* A re-configuration begins (ended by notifyReady, or by notifyStopping when the new
 * configuration could not be applied). */
void notifyReloading(void);
/* The program is shutting down. */
void notifyStopping(void);

#ifdef __cplusplus
}
#endif

#endif
