import QtQuick
import QtWebEngine
import Mindloom.Browser

// The "2D Graph" mode: the screen's graph as an interactive force-layout chart in a web view,
// edge to edge. The host (GraphWebView) builds the page and its data and prints the page's log
// lines; this file wires it to the web view and keeps the view to its own page.
Item {
    id: root

    // The screen whose graph is shown; without one, the host's graph is set from C++.
    property KnowledgeBaseDetailViewModel screen
    readonly property GraphWebView host: host
    // Where the host looks for echarts.min.js; set before the view is complete.
    property alias resourceFolder: host.resourceFolder

    GraphWebView {
        id: host

        screen: root.screen
        profile: profile
    }

    // A profile of its own, kept in memory only, that carries the host's request interceptor.
    WebEngineProfile {
        id: profile

        offTheRecord: true
    }

    WebEngineView {
        id: webView

        objectName: "chartWebView"
        anchors.fill: parent
        profile: profile
        // qmllint disable
        // (The channel's type is not described to qmllint in Qt 6.4.)
        webChannel: host.webChannel
        // qmllint enable
        backgroundColor: "transparent"
        settings.javascriptCanOpenWindows: false
        settings.javascriptCanAccessClipboard: false
        settings.localContentCanAccessRemoteUrls: false
        settings.localContentCanAccessFileUrls: false
        settings.pluginsEnabled: false

        onNavigationRequested: request => {
            if (!host.acceptsNavigation(request.url))
                request.action = WebEngineNavigationRequest.IgnoreRequest
        }
        // A new window is never opened: the request is left unanswered.
        onNewWindowRequested: () => {}
        onLoadingChanged: loadingInfo => {
            if (loadingInfo.status === WebEngineView.LoadSucceededStatus)
                host.pageLoaded()
            else if (loadingInfo.status === WebEngineView.LoadFailedStatus)
                // Only an HTTP error status comes with a response; every other failure is one before
                // anything of the page arrived.
                host.pageLoadFailed(loadingInfo.errorString,
                                    loadingInfo.errorDomain !== WebEngineView.HttpStatusCodeDomain)
        }
    }

    Connections {
        target: host

        function onPageLoadRequested(html, baseUrl) {
            webView.loadHtml(html, baseUrl)
        }
        function onScriptRequested(request, script) {
            webView.runJavaScript(script, result => host.scriptFinished(request, result))
        }
    }

    Component.onCompleted: {
        const hook = WebEngine.script()
        hook.name = "consoleLog"
        hook.sourceCode = host.logHook
        hook.injectionPoint = WebEngineScript.DocumentCreation
        hook.worldId = WebEngineScript.MainWorld
        hook.runsOnSubFrames = false
        webView.userScripts.insert(hook)
        host.start()
    }
}
