import QtQuick
import QtQuick.Controls
import QtQuick3D
import QtQuick3D.Helpers
import Tovimble

// A 3D model (OBJ, STL, PLY) on a clear background with two lights and a
// camera 2.5 model sizes in front of its centre; drag to orbit, scroll to
// zoom. Formats without a reader here (USDZ, SceneKit, COLLADA) say that
// they cannot be previewed.
Item {
    id: pane
    objectName: "model3DPreviewPane"

    property url url
    readonly property string fileName: {
        const path = decodeURIComponent(pane.url.toString())
        return path.substring(path.lastIndexOf("/") + 1)
    }
    readonly property string extension: {
        const dot = pane.fileName.lastIndexOf(".")
        return dot > 0 ? pane.fileName.substring(dot + 1).toLowerCase() : ""
    }
    readonly property bool unsupported: ["obj", "stl", "ply"].indexOf(extension) < 0
    readonly property vector3d boundsMin: mesh.minimum
    readonly property vector3d boundsMax: mesh.maximum
    readonly property real modelSize: Math.max(boundsMax.x - boundsMin.x, boundsMax.y - boundsMin.y,
                                               boundsMax.z - boundsMin.z)
    readonly property bool ready: !unsupported && mesh.status === "ready"
    // The software renderer, which the app uses where OpenGL is only a
    // rasteriser on the CPU, draws no 3D scene: the pane says so instead.
    readonly property bool drawable: GraphicsInfo.api !== GraphicsInfo.Software
    readonly property bool loadFailed: !unsupported && mesh.status === "failed"
    readonly property vector3d centre: Qt.vector3d((boundsMin.x + boundsMax.x) / 2, (boundsMin.y + boundsMax.y) / 2,
                                                   (boundsMin.z + boundsMax.z) / 2)
    // A flat model (one triangle) still gets a distance to be seen from.
    readonly property real viewSize: modelSize > 0 ? modelSize : 1
    readonly property alias camera: camera
    readonly property alias geometry: mesh

    View3D {
        id: view
        objectName: "modelView"
        anchors.fill: parent
        visible: pane.ready && pane.drawable
        environment: SceneEnvironment {
            backgroundMode: SceneEnvironment.Transparent
            antialiasingMode: SceneEnvironment.MSAA
            antialiasingQuality: SceneEnvironment.High
        }
        Node {
            id: origin
            position: pane.centre
            PerspectiveCamera {
                id: camera
                z: 2.5 * pane.viewSize
                clipNear: pane.viewSize / 100
                clipFar: pane.viewSize * 100
            }
        }
        DirectionalLight {
            eulerRotation: Qt.vector3d(-35, -40, 0)
            brightness: 1.0
        }
        DirectionalLight {
            eulerRotation: Qt.vector3d(20, 140, 0)
            brightness: 0.45
        }
        Model {
            geometry: ModelGeometry {
                id: mesh
                objectName: "modelGeometry"
                source: pane.unsupported ? "" : pane.url
            }
            materials: PrincipledMaterial {
                baseColor: "#C9CCD3"
                roughness: 0.55
                metalness: 0.05
                cullMode: Material.NoCulling
            }
        }
    }
    OrbitCameraController {
        anchors.fill: parent
        enabled: pane.ready
        origin: origin
        camera: camera
    }

    PreviewFailureNotice {
        anchors.fill: parent
        visible: pane.loadFailed
        systemImage: "cube.transparent"
        message: "Could not open 3D model"
        fileName: pane.fileName
    }
    FilePreviewPlaceholder {
        anchors.fill: parent
        visible: pane.unsupported
        systemImage: "cube.transparent"
        title: "Tovimble cannot preview " + pane.extension.toUpperCase() + " files here"
        detail: pane.fileName
    }
    FilePreviewPlaceholder {
        objectName: "modelNotDrawn"
        anchors.fill: parent
        visible: pane.ready && !pane.drawable
        systemImage: "cube.transparent"
        title: "3D models are drawn only with graphics acceleration"
        detail: pane.fileName
    }
    BusyIndicator {
        objectName: "modelProgress"
        anchors.centerIn: parent
        visible: !pane.unsupported && !pane.ready && !pane.loadFailed
        running: visible
    }
}
