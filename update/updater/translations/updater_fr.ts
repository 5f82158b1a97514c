<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Mise à jour de Kelvra</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>Temps restant&#xa0;: %1&#xa0;s (%2/%3&#xa0;Mo)</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Fenêtre principale</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>Temps restant&#xa0;: 31&#xa0;s (0.16/1.56&#xa0;Mo)</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>Description&#xa0;:</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>Vérification de la mise à jour…</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>Décompression de la mise à jour…</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>Téléchargement terminé. Fermez Kelvra Reader lorsque vous avez terminé votre travail, puis cliquez sur «&#xa0;Installer&#xa0;».</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>Impossible de créer un dossier pour la mise à jour. Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>Impossible de télécharger la mise à jour. Vérifiez votre connexion réseau. Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>Impossible de décompresser la mise à jour téléchargée. Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>Impossible de vérifier la mise à jour téléchargée. Elle n’a pas été installée et Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>Impossible de se connecter au serveur. Vérifiez votre connexion réseau.</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>Impossible d’enregistrer la mise à jour. Vérifiez l’espace disque disponible.</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>L’espace disque disponible est insuffisant pour la mise à jour (%1&#xa0;Mo nécessaires dans «&#xa0;%2&#xa0;»). Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>Le serveur a envoyé plus de données que la taille annoncée de la mise à jour. Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>Impossible de lancer le programme d’installation de la mise à jour «&#xa0;%1&#xa0;». Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Installer</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>D’autres utilisateurs peuvent modifier le dossier temporaire (ils peuvent y écrire et le sticky bit n’est pas défini)&#xa0;; la mise à jour ne peut donc pas se faire en toute sécurité. Kelvra Reader n’a pas été mis à jour.</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Mise à jour de Kelvra</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>Remarque</translation>
    </message>
    <message>
        <source>Kelvra Reader is already up to date.</source>
        <translation>Kelvra Reader est déjà à jour.</translation>
    </message>
    <message>
        <source>A new version (%1) of Kelvra Reader is available. Do you want to download it?</source>
        <translation>Une nouvelle version (%1) de Kelvra Reader est disponible. Voulez-vous la télécharger&#xa0;?</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>Le dossier de mise à jour «&#xa0;%1&#xa0;» ne peut pas être utilisé&#xa0;; Kelvra Reader ne peut donc pas être mis à jour. Ce dossier doit vous appartenir et personne d’autre ne doit pouvoir y écrire.</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>La réponse du serveur de mise à jour est illisible. Réessayez plus tard.</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>Une mise à jour est déjà en cours.</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Mise à jour de Kelvra</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>Recherche de mises à jour…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
</context>
</TS>
