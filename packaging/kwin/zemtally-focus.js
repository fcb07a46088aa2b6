// Reports the active window to the agent that loaded this script, over the session bus:
// its caption, process id, window class and desktop file name, nothing else. The agent
// writes its own unique bus name in place of the marker below when it loads the script.
var agent = "@AGENT_BUS_NAME@";
var path = "/com/zemtally/Agent/KWin";
var iface = "com.zemtally.AgentKWin";
var watched = null;

// Some of these properties are byte arrays in KWin 5.
function text(v) {
    if (v === undefined || v === null) return "";
    if (typeof v === "string") return v;
    if (v instanceof ArrayBuffer) {
        var bytes = new Uint8Array(v), s = "";
        for (var i = 0; i < bytes.length; ++i) s += String.fromCharCode(bytes[i]);
        try { return decodeURIComponent(escape(s)); } catch (e) { return s; }
    }
    return String(v);
}

// KWin tells windows of the same caption apart with a suffix of its own (" <2>" and a
// left-to-right mark): the window's title is what comes before it.
function title(c) {
    return text(c.caption).replace(/ <[0-9]+>\u200e?$/, "");
}

// KWin 6 names them activeWindow and windowActivated.
function active() {
    return workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
}

function report() {
    var c = active();
    if (!c) {
        callDBus(agent, path, iface, "Unfocused");
        return;
    }
    callDBus(agent, path, iface, "Focused", title(c), String(c.pid > 0 ? c.pid : 0),
             text(c.resourceClass), text(c.desktopFileName));
}

function activated(c) {
    if (watched) {
        try { watched.captionChanged.disconnect(report); } catch (e) {}
    }
    watched = c || null;
    if (watched) watched.captionChanged.connect(report);
    report();
}

(workspace.windowActivated || workspace.clientActivated).connect(activated);
activated(active());
