/*
 * korvane22 demo: what the library is for, with no board at hand.
 *
 * The program loads a small dictionary file into a dictionary device (a
 * virtual device of the library), serves it with the library's device
 * server on 127.0.0.1, and connects to that server twice as a client: each
 * connection mirrors the served dictionary, and a dictionary channel opened
 * as remote attaches to each mirror. Client a lists the keys, client b
 * changes one, and client a and the server's change callback hear of it.
 * Then the server withdraws its dictionary and stops; both clients see
 * their channels detach.
 *
 * With --server-only the program only serves until SIGINT or SIGTERM; with
 * --connect HOST[:PORT] it is only the two clients, against such a server.
 * It prints one line per step; the library's log goes to --log FILE only.
 * Bad options and a port in use end it with exit code 2, any other failure
 * with 1.
 */
#if !defined(_GNU_SOURCE) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "korvane22.h"

#define DEMO_DEFAULT_PORT 5661
#define DEMO_SERIAL 1022
#define DEMO_LABEL "korvane22 demo"
#define DEMO_SERVER_NAME "korvane22-demo"
#define DEMO_KEY "greeting"
#define DEMO_NEW_VALUE "hello from client b"
/* How long any one step may take before the demo gives up. */
#define DEMO_WAIT_MS 8000
#define DEMO_VALUE_SIZE 256

#define EXIT_USAGE 2

static const char usage[] =
    "usage: korvane22-demo [--port N] [--password PW] [--log FILE]\n"
    "       korvane22-demo --server-only [--listen ADDR] [--port N] [--password PW] [--log FILE]\n"
    "       korvane22-demo --connect HOST[:PORT] [--password PW] [--log FILE]\n"
    "\n"
    "Without --server-only or --connect: serves the demo dictionary on 127.0.0.1\n"
    "and opens it as two network clients of that server, in this one program.\n"
    "  --server-only      only serve the dictionary, until interrupted (Ctrl-C)\n"
    "  --listen ADDR      IPv4 address to serve on (default 127.0.0.1); any other\n"
    "                     than a loopback address needs --password\n"
    "  --connect HOST[:PORT]  only the clients, against a demo server elsewhere\n"
    "  --port N           server port (default 5661)\n"
    "  --password PW      the server's login password\n"
    "  --log FILE         write the library's log to FILE\n"
    "  --help             this text\n";

struct options {
	int serverOnly;
	const char *listen;
	const char *connectHost;
	int port;
	int portGiven;
	const char *password;
	const char *log;
};

/* One client: a server entry (one connection) and a dictionary channel
 * opened through it. Events land here from the library's threads and are
 * printed by the main thread, so that the trace keeps its order. */
struct client {
	const char *name;
	const char *entry;
	KorvaneDictionaryHandle ch;
	int added;
	int attaches;
	int detaches;
	int updates;
	char key[DEMO_VALUE_SIZE];
	char value[DEMO_VALUE_SIZE];
};

/* What the server's change callback saw. */
struct serverChanges {
	int serverOnly;
	int count;
	int serial;
	int packetType;
	char key[DEMO_VALUE_SIZE];
	char value[DEMO_VALUE_SIZE];
};

static pthread_mutex_t eventLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t eventCond = PTHREAD_COND_INITIALIZER;
static struct serverChanges changes;
static int stopPipe[2] = {-1, -1};

static void fail(const char *what) { fprintf(stderr, "korvane22-demo: %s\n", what); }

static void usageError(const char *what, const char *arg) {
	if (arg != NULL)
		fprintf(stderr, "korvane22-demo: %s: '%s' (try --help)\n", what, arg);
	else
		fprintf(stderr, "korvane22-demo: %s (try --help)\n", what);
}

static const char *describe(int code) {
	const char *text = NULL;
	if (Korvane_getErrorDescription((KorvaneReturnCode)code, &text) != EKORVANE_OK || text == NULL)
		return "unknown error";
	return text;
}

static void say(const char *who, const char *fmt, ...) {
	va_list va;
	printf("%s: ", who);
	va_start(va, fmt);
	vprintf(fmt, va);
	va_end(va);
	printf("\n");
	fflush(stdout);
}

static void copyText(char *dst, const char *src, size_t size) { snprintf(dst, size, "%s", src != NULL ? src : ""); }

/* Waits until *counter reaches want or DEMO_WAIT_MS pass; 1 when reached. */
static int waitCount(const int *counter, int want) {
	struct timespec end;
	int reached;
	clock_gettime(CLOCK_REALTIME, &end);
	end.tv_sec += DEMO_WAIT_MS / 1000;
	end.tv_nsec += (long)(DEMO_WAIT_MS % 1000) * 1000000L;
	if (end.tv_nsec >= 1000000000L) {
		end.tv_sec++;
		end.tv_nsec -= 1000000000L;
	}
	pthread_mutex_lock(&eventLock);
	while (*counter < want) {
		if (pthread_cond_timedwait(&eventCond, &eventLock, &end) == ETIMEDOUT)
			break;
	}
	reached = *counter >= want;
	pthread_mutex_unlock(&eventLock);
	return reached;
}

static void bump(int *counter) {
	pthread_mutex_lock(&eventLock);
	(*counter)++;
	pthread_cond_broadcast(&eventCond);
	pthread_mutex_unlock(&eventLock);
}

/* ---- event handlers (library threads) ---------------------------------- */

static void onAttach(KorvaneHandle ch, void *ctx) {
	(void)ch;
	bump(&((struct client *)ctx)->attaches);
}

static void onDetach(KorvaneHandle ch, void *ctx) {
	(void)ch;
	bump(&((struct client *)ctx)->detaches);
}

static void onUpdate(KorvaneDictionaryHandle ch, void *ctx, const char *key, const char *value) {
	struct client *c = ctx;
	(void)ch;
	pthread_mutex_lock(&eventLock);
	copyText(c->key, key, sizeof c->key);
	copyText(c->value, value, sizeof c->value);
	c->updates++;
	pthread_cond_broadcast(&eventCond);
	pthread_mutex_unlock(&eventLock);
}

static const char *changeName(int packetType) {
	switch (packetType) {
	case BP_DICTIONARYADDED:
		return "added";
	case BP_DICTIONARYUPDATED:
		return "updated";
	case BP_DICTIONARYREMOVED:
		return "removed";
	default:
		return "changed";
	}
}

static void onServerChange(
    int serial, const char *label, void *ctx, int packetType, const char *key, const char *value) {
	(void)label;
	(void)ctx;
	pthread_mutex_lock(&eventLock);
	changes.serial = serial;
	changes.packetType = packetType;
	copyText(changes.key, key, sizeof changes.key);
	copyText(changes.value, value, sizeof changes.value);
	changes.count++;
	/* A server on its own has no main-thread step waiting: it reports
	 * each change as it comes. */
	if (changes.serverOnly)
		say("server", "change callback: dictionary %d %s %s = %s", serial, changeName(packetType), changes.key,
		    value != NULL ? changes.value : "(none)");
	pthread_cond_broadcast(&eventCond);
	pthread_mutex_unlock(&eventLock);
}

static void onStopSignal(int sig) {
	char c = (char)sig;
	ssize_t n = write(stopPipe[1], &c, 1);
	(void)n;
}

/* ---- options -------------------------------------------------------------- */

static int parsePort(const char *text, int *port) {
	char *end = NULL;
	long v;
	errno = 0;
	v = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535)
		return 0;
	*port = (int)v;
	return 1;
}

static int isIPv4(const char *text) {
	struct in_addr a;
	return inet_pton(AF_INET, text, &a) == 1;
}

static int isLoopback(const char *text) {
	struct in_addr a;
	return inet_pton(AF_INET, text, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

/* A host name or an IPv4 address. */
static int isHost(const char *text) {
	const char *p;
	if (text[0] == '\0')
		return 0;
	for (p = text; *p != '\0'; p++) {
		if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
		        *p == '-'))
			return 0;
	}
	return 1;
}

/* The value of option name: "--name=value" or "--name value". */
static const char *optionValue(int argc, char **argv, int *i, const char *name, int *matched) {
	const char *arg = argv[*i];
	size_t n = strlen(name);
	*matched = 0;
	if (strncmp(arg, name, n) != 0)
		return NULL;
	if (arg[n] == '=') {
		*matched = 1;
		return arg + n + 1;
	}
	if (arg[n] != '\0')
		return NULL;
	*matched = 1;
	if (*i + 1 >= argc)
		return NULL;
	(*i)++;
	return argv[*i];
}

/* 0 to go on, -1 after --help, EXIT_USAGE after a bad option. */
static int parseOptions(int argc, char **argv, struct options *o) {
	static const char *const valued[] = {"--listen", "--connect", "--password", "--port", "--log"};
	int i, k;
	memset(o, 0, sizeof *o);
	o->port = DEMO_DEFAULT_PORT;
	for (i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const char *value = NULL;
		int matched = 0;
		if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
			fputs(usage, stdout);
			return -1;
		}
		if (strcmp(arg, "--server-only") == 0) {
			o->serverOnly = 1;
			continue;
		}
		for (k = 0; k < (int)(sizeof valued / sizeof valued[0]); k++) {
			value = optionValue(argc, argv, &i, valued[k], &matched);
			if (matched)
				break;
		}
		if (!matched) {
			usageError("unknown option", arg);
			return EXIT_USAGE;
		}
		if (value == NULL) {
			usageError("option needs a value", valued[k]);
			return EXIT_USAGE;
		}
		switch (k) {
		case 0:
			o->listen = value;
			break;
		case 1:
			o->connectHost = value;
			break;
		case 2:
			o->password = value;
			break;
		case 3:
			if (!parsePort(value, &o->port)) {
				usageError("not a port number (1-65535)", value);
				return EXIT_USAGE;
			}
			o->portGiven = 1;
			break;
		default:
			if (value[0] == '\0') {
				usageError("option needs a value", valued[k]);
				return EXIT_USAGE;
			}
			o->log = value;
			break;
		}
	}

	if (o->serverOnly && o->connectHost != NULL) {
		usageError("--server-only and --connect exclude each other", NULL);
		return EXIT_USAGE;
	}
	if (o->listen != NULL && !o->serverOnly) {
		usageError("--listen goes with --server-only", NULL);
		return EXIT_USAGE;
	}
	if (o->listen != NULL && !isIPv4(o->listen)) {
		usageError("not an IPv4 address", o->listen);
		return EXIT_USAGE;
	}
	if (o->listen != NULL && !isLoopback(o->listen) && (o->password == NULL || o->password[0] == '\0')) {
		usageError("serving on a non-loopback address needs --password", o->listen);
		return EXIT_USAGE;
	}
	if (o->connectHost != NULL) {
		static char host[256];
		const char *colon = strchr(o->connectHost, ':');
		size_t len = colon != NULL ? (size_t)(colon - o->connectHost) : strlen(o->connectHost);
		if (len >= sizeof host) {
			usageError("host name too long", o->connectHost);
			return EXIT_USAGE;
		}
		memcpy(host, o->connectHost, len);
		host[len] = '\0';
		if (colon != NULL) {
			if (o->portGiven) {
				usageError("give the port either in --connect or with --port", NULL);
				return EXIT_USAGE;
			}
			if (!parsePort(colon + 1, &o->port)) {
				usageError("not a port number (1-65535)", colon + 1);
				return EXIT_USAGE;
			}
		}
		if (!isHost(host)) {
			usageError("not an IPv4 address or host name", o->connectHost);
			return EXIT_USAGE;
		}
		o->connectHost = host;
	}
	return 0;
}

/* ---- the server ----------------------------------------------------------- */

/* The dictionary file sits next to this source file, which is where the
 * build compiled it from. */
static void dictionaryPath(char *path, size_t size) {
	const char *src = __FILE__;
	const char *slash = strrchr(src, '/');
	if (slash == NULL)
		snprintf(path, size, "demo.dict");
	else
		snprintf(path, size, "%.*s/demo.dict", (int)(slash - src), src);
}

/* Whether something else listens on address:port: the server's own
 * failure code does not tell a port in use from other socket errors. */
static int portInUse(const char *address, int port) {
	struct sockaddr_in a;
	int inUse;
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0)
		return 0;
	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	inUse = inet_pton(AF_INET, address, &a.sin_addr) == 1 && bind(s, (struct sockaddr *)&a, sizeof a) != 0 &&
	        errno == EADDRINUSE;
	close(s);
	return inUse;
}

/* Loads the dictionary and starts serving it; 0, 1 or EXIT_USAGE. */
static int startServing(const struct options *o, const char *address, KorvaneServer **server) {
	char path[4096];
	int res;

	dictionaryPath(path, sizeof path);
	if (access(path, R_OK) != 0) {
		fprintf(stderr, "korvane22-demo: cannot read the dictionary file '%s'\n", path);
		return 1;
	}
	res = KorvaneDictionary_addDictionary(DEMO_SERIAL, DEMO_LABEL);
	if (res == EKORVANE_OK)
		res = KorvaneDictionary_loadDictionary(DEMO_SERIAL, path);
	if (res != EKORVANE_OK) {
		fprintf(stderr, "korvane22-demo: cannot load the dictionary: %s\n", describe(res));
		return 1;
	}
	say("server", "dictionary %d \"%s\" loaded from %s", DEMO_SERIAL, DEMO_LABEL, path);
	KorvaneDictionary_setOnChangeCallbackHandler(onServerChange, NULL);

	res = KorvaneNet_startServer(0, AF_INET, DEMO_SERVER_NAME, address, o->port, o->password, server);
	if (res != EKORVANE_OK) {
		if (portInUse(address, o->port))
			fprintf(stderr, "korvane22-demo: port %d on %s is in use\n", o->port, address);
		else
			fprintf(stderr, "korvane22-demo: cannot serve on %s:%d: %s\n", address, o->port, describe(res));
		return EXIT_USAGE;
	}
	say("server", "serving on %s:%d as \"%s\"%s", address, o->port, DEMO_SERVER_NAME,
	    o->password != NULL && o->password[0] != '\0' ? " with a password" : "");
	return 0;
}

/* Withdraws the dictionary (its clients see it detach) and stops the
 * listener. */
static void stopServing(KorvaneServer **server) {
	say("server", "stopping: the dictionary is withdrawn, then the listener closes");
	KorvaneDictionary_setOnChangeCallbackHandler(NULL, NULL);
	(void)KorvaneDictionary_removeDictionary(DEMO_SERIAL);
	if (*server != NULL)
		(void)KorvaneNet_stopServer(server);
}

/* ---- the clients ---------------------------------------------------------- */

static int addConnection(struct client *c, const char *host, int port, const char *password) {
	int res = KorvaneNet_addServer(c->entry, host, port, password, 0);
	if (res == EKORVANE_OK) {
		c->added = 1;
		/* The entry keeps the password for every reconnect; setting it
		 * again is how an application changes it, and after a refused
		 * login it makes the entry try again at once. */
		res = KorvaneNet_setServerPassword(c->entry, password);
	}
	if (res != EKORVANE_OK)
		fprintf(stderr, "korvane22-demo: cannot add server %s:%d: %s\n", host, port, describe(res));
	return res;
}

static int openRemote(struct client *c) {
	KorvaneHandle h;
	const char *label = NULL;
	const char *serverName = NULL;
	int32_t serial = 0;
	int res = KorvaneDictionary_create(&c->ch);
	if (res != EKORVANE_OK)
		return res;
	h = (KorvaneHandle)c->ch;
	Korvane_setOnAttachHandler(h, onAttach, c);
	Korvane_setOnDetachHandler(h, onDetach, c);
	KorvaneDictionary_setOnUpdateHandler(c->ch, onUpdate, c);
	Korvane_setDeviceSerialNumber(h, DEMO_SERIAL);
	Korvane_setIsRemote(h, 1);
	res = Korvane_openWaitForAttachment(h, DEMO_WAIT_MS);
	if (res != EKORVANE_OK) {
		fprintf(stderr,
		    "korvane22-demo: client %s: no dictionary %d attached (%s): is the server up, the password right?\n",
		    c->name, DEMO_SERIAL, describe(res));
		return res;
	}
	if (!waitCount(&c->attaches, 1)) {
		fprintf(stderr, "korvane22-demo: client %s: no attach event\n", c->name);
		return EKORVANE_TIMEOUT;
	}
	Korvane_getDeviceSerialNumber(h, &serial);
	Korvane_getDeviceLabel(h, &label);
	Korvane_getServerName(h, &serverName);
	printf("client %s: attach event: dictionary %d \"%s\" from server \"%s\" (remote)\n", c->name, (int)serial,
	    label != NULL ? label : "", serverName != NULL ? serverName : "");
	fflush(stdout);
	return EKORVANE_OK;
}

/* Keys of a scan come one a line; printed on one line. */
static int listKeys(struct client *c) {
	static char keys[65536];
	char *p;
	int res = KorvaneDictionary_scan(c->ch, NULL, keys, sizeof keys);
	if (res != EKORVANE_OK) {
		fprintf(stderr, "korvane22-demo: client %s: scan failed: %s\n", c->name, describe(res));
		return res;
	}
	for (p = keys; *p != '\0'; p++) {
		if (*p == '\n')
			*p = p[1] != '\0' ? ' ' : '\0';
	}
	printf("client %s: keys: %s\n", c->name, keys);
	fflush(stdout);
	return EKORVANE_OK;
}

static void closeClient(struct client *c) {
	if (c->ch != NULL) {
		Korvane_close((KorvaneHandle)c->ch);
		KorvaneDictionary_delete(&c->ch);
	}
}

static void removeConnection(struct client *c) {
	if (c->added)
		KorvaneNet_removeServer(c->entry);
	c->added = 0;
}

static int waitDetached(struct client *c) {
	if (!waitCount(&c->detaches, 1)) {
		fprintf(stderr, "korvane22-demo: client %s: no detach event\n", c->name);
		return 0;
	}
	say(c->name[0] == 'a' ? "client a" : "client b", "detach event");
	return 1;
}

/*
 * The clients' exchange. With the server in this program (server not
 * null) it also waits for the server's change callback and ends by
 * stopping the server; alone, it ends by leaving the server. 0 or 1.
 */
static int runClients(const char *host, int port, const char *password, KorvaneServer **server) {
	struct client a = {"a", "demo-a", NULL, 0, 0, 0, 0, "", ""};
	struct client b = {"b", "demo-b", NULL, 0, 0, 0, 0, "", ""};
	char value[DEMO_VALUE_SIZE];
	int ok = 0;
	int res;

	if (password == NULL)
		password = "";
	if (addConnection(&a, host, port, password) != EKORVANE_OK ||
	    addConnection(&b, host, port, password) != EKORVANE_OK)
		goto out;
	say("client", "server %s:%d added twice, as \"%s\" and \"%s\" (two connections)", host, port, a.entry, b.entry);

	if (openRemote(&a) != EKORVANE_OK || openRemote(&b) != EKORVANE_OK)
		goto out;
	if (listKeys(&a) != EKORVANE_OK)
		goto out;
	res = KorvaneDictionary_get(a.ch, DEMO_KEY, value, sizeof value);
	if (res != EKORVANE_OK) {
		fprintf(stderr, "korvane22-demo: client a: get %s failed: %s\n", DEMO_KEY, describe(res));
		goto out;
	}
	say("client a", "%s = %s", DEMO_KEY, value);

	res = KorvaneDictionary_set(b.ch, DEMO_KEY, DEMO_NEW_VALUE);
	if (res != EKORVANE_OK) {
		fprintf(stderr, "korvane22-demo: client b: set %s failed: %s\n", DEMO_KEY, describe(res));
		goto out;
	}
	say("client b", "set %s = %s", DEMO_KEY, DEMO_NEW_VALUE);
	if (!waitCount(&a.updates, 1)) {
		fprintf(stderr, "korvane22-demo: client a: no update event\n");
		goto out;
	}
	pthread_mutex_lock(&eventLock);
	say("client a", "update event: %s = %s", a.key, a.value);
	pthread_mutex_unlock(&eventLock);
	if (server != NULL) {
		if (!waitCount(&changes.count, 1)) {
			fprintf(stderr, "korvane22-demo: server: no change callback\n");
			goto out;
		}
		pthread_mutex_lock(&eventLock);
		say("server", "change callback: dictionary %d %s %s = %s", changes.serial, changeName(changes.packetType),
		    changes.key, changes.value);
		pthread_mutex_unlock(&eventLock);
		stopServing(server);
	} else {
		say("client", "leaving the server: both connections close");
		removeConnection(&a);
		removeConnection(&b);
	}
	if (!waitDetached(&a) || !waitDetached(&b))
		goto out;
	if (server != NULL)
		say("server", "stopped");
	ok = 1;
out:
	if (server != NULL && *server != NULL)
		(void)KorvaneNet_stopServer(server);
	removeConnection(&a);
	removeConnection(&b);
	closeClient(&a);
	closeClient(&b);
	return ok ? 0 : 1;
}

/* ---- the server on its own -------------------------------------------- */

static int serveUntilStopped(const struct options *o) {
	KorvaneServer *server = NULL;
	struct sigaction sa;
	const char *address = o->listen != NULL ? o->listen : "127.0.0.1";
	char c;
	int res;

	if (pipe(stopPipe) != 0) {
		fail("cannot create a pipe");
		return 1;
	}
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onStopSignal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);

	pthread_mutex_lock(&eventLock);
	changes.serverOnly = 1;
	pthread_mutex_unlock(&eventLock);
	res = startServing(o, address, &server);
	if (res != 0)
		return res;
	say("server", "waiting for clients; Ctrl-C stops");
	while (read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
	}
	stopServing(&server);
	say("server", "stopped");
	return 0;
}

int main(int argc, char **argv) {
	struct options o;
	const char *version = NULL;
	int res = parseOptions(argc, argv, &o);
	if (res < 0)
		return 0;
	if (res != 0)
		return res;

	if (o.log != NULL) {
		res = KorvaneLog_enable(KORVANE_LOG_INFO, o.log);
		if (res != EKORVANE_OK) {
			fprintf(stderr, "korvane22-demo: cannot log to '%s': %s\n", o.log, describe(res));
			Korvane_finalize(0);
			return EXIT_USAGE;
		}
	}
	if (Korvane_getLibraryVersion(&version) != EKORVANE_OK)
		version = "?";

	if (o.serverOnly) {
		say("demo", "the demo dictionary's device server (korvane22 library: %s)", version);
		res = serveUntilStopped(&o);
	} else if (o.connectHost != NULL) {
		say("demo", "two clients of the demo server at %s:%d (korvane22 library: %s)", o.connectHost, o.port, version);
		res = runClients(o.connectHost, o.port, o.password, NULL);
	} else {
		KorvaneServer *server = NULL;
		say("demo", "a device server and two of its clients in one program (korvane22 library: %s)", version);
		res = startServing(&o, "127.0.0.1", &server);
		if (res == 0)
			res = runClients("127.0.0.1", o.port, o.password, &server);
	}
	if (res == 0)
		say("demo", "done");
	KorvaneLog_disable();
	if (Korvane_finalize(0) != EKORVANE_OK && res == 0)
		res = 1;
	return res;
}
