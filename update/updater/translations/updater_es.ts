<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Actualizador de Kelvra</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>Tiempo restante: %1 s (%2/%3 MB)</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Ventana principal</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>Tiempo restante: 31 s (0.16/1.56 MB)</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>Descripción:</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>Verificando la actualización…</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>Descomprimiendo la actualización…</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>Descarga completada. Cierre Kelvra Reader cuando termine su trabajo y haga clic en «Instalar».</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>No se pudo crear una carpeta para la actualización. Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>No se pudo descargar la actualización. Compruebe su conexión de red. Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>No se pudo descomprimir la actualización descargada. Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>No se pudo verificar la actualización descargada. No se ha instalado y Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>No se pudo conectar con el servidor. Compruebe su conexión de red.</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>No se pudo guardar la actualización. Compruebe el espacio libre en disco.</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>No hay suficiente espacio libre en disco para la actualización (se necesitan %1 MB en «%2»). Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>El servidor envió más datos que el tamaño anunciado de la actualización. Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>No se pudo iniciar el instalador de la actualización «%1». Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Instalar</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>Otros usuarios pueden modificar la carpeta temporal (pueden escribir en ella y no tiene el bit sticky), por lo que la actualización no puede hacerse de forma segura. Kelvra Reader no se ha actualizado.</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Actualizador de Kelvra</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>Kelvra Reader is already up to date.</source>
        <translation>Kelvra Reader ya está actualizado.</translation>
    </message>
    <message>
        <source>A new version (%1) of Kelvra Reader is available. Do you want to download it?</source>
        <translation>Hay disponible una nueva versión (%1) de Kelvra Reader. ¿Desea descargarla?</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>No se puede usar la carpeta de actualización «%1», por lo que Kelvra Reader no se puede actualizar. Debe ser una carpeta propia en la que nadie más pueda escribir.</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>No se pudo leer la respuesta del servidor de actualizaciones. Inténtelo de nuevo más tarde.</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>Ya hay una actualización en curso.</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Actualizador de Kelvra</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>Buscando actualizaciones…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
</context>
</TS>
