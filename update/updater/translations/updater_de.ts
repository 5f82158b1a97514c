<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra-Aktualisierung</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>Verbleibende Zeit: %1 Sek. (%2/%3 MB)</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Hauptfenster</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>Verbleibende Zeit: 31 Sek. (0.16/1.56 MB)</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>Beschreibung:</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>Update wird überprüft…</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>Update wird entpackt…</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>Download abgeschlossen. Bitte schließen Sie Kelvra Reader, wenn Sie Ihre Arbeit beendet haben, und klicken Sie auf „Installieren“.</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>Für das Update konnte kein Ordner angelegt werden. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>Das Update konnte nicht heruntergeladen werden. Bitte überprüfen Sie Ihre Netzwerkverbindung. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>Das heruntergeladene Update konnte nicht entpackt werden. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>Das heruntergeladene Update konnte nicht überprüft werden. Es wurde nicht installiert, und Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>Es konnte keine Verbindung zum Server hergestellt werden. Bitte überprüfen Sie Ihre Netzwerkverbindung.</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>Das Update konnte nicht gespeichert werden. Bitte überprüfen Sie den freien Speicherplatz.</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>Für das Update ist nicht genügend freier Speicherplatz vorhanden (%1 MB werden in „%2“ benötigt). Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>Der Server hat mehr Daten gesendet, als für das Update angegeben waren. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>Das Installationsprogramm des Updates „%1“ konnte nicht gestartet werden. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>Andere Benutzer können den temporären Ordner ändern (sie dürfen darin schreiben, und das Sticky-Bit fehlt), daher ist kein sicheres Update möglich. Kelvra Reader wurde nicht aktualisiert.</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra-Aktualisierung</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>Hinweis</translation>
    </message>
    <message>
        <source>Kelvra Reader is already up to date.</source>
        <translation>Kelvra Reader ist bereits auf dem neuesten Stand.</translation>
    </message>
    <message>
        <source>A new version (%1) of Kelvra Reader is available. Do you want to download it?</source>
        <translation>Eine neue Version (%1) von Kelvra Reader ist verfügbar. Möchten Sie sie herunterladen?</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>Der Update-Ordner „%1“ kann nicht verwendet werden, daher kann Kelvra Reader nicht aktualisiert werden. Es muss ein Ordner sein, der Ihnen gehört und in den niemand sonst schreiben kann.</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>Die Antwort des Update-Servers konnte nicht gelesen werden. Bitte versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>Es wird bereits ein Update durchgeführt.</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra-Aktualisierung</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>Suche nach Updates…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
</TS>
