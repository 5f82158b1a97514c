<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程式</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>剩餘時間：%1 秒（%2/%3 MB）</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>主視窗</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>剩餘時間：31 秒（0.16/1.56 MB）</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>說明：</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>正在驗證更新…</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>正在解壓縮更新…</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>下載完成。請在完成手邊的工作後關閉 Kelvra Reader，然後按一下「安裝」。</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>無法為更新建立資料夾。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>無法下載更新。請檢查網路連線。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>無法解壓縮下載的更新。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>無法驗證下載的更新。該更新未安裝，Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>無法連線到伺服器。請檢查網路連線。</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>無法儲存更新。請檢查可用磁碟空間。</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>磁碟可用空間不足，無法進行更新（「%2」中需要 %1 MB）。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>伺服器傳送的資料超過更新所宣告的大小。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>無法啟動更新安裝程式「%1」。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>安裝</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>暫存資料夾可被其他使用者變更（其他使用者可寫入且未設定黏著位元），因此無法安全地進行更新。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程式</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Kelvra Reader is already up to date.</source>
        <translation>Kelvra Reader 已是最新版本。</translation>
    </message>
    <message>
        <source>A new version (%1) of Kelvra Reader is available. Do you want to download it?</source>
        <translation>Kelvra Reader 有新版本（%1）可供使用。是否要下載？</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>無法使用更新資料夾「%1」，因此無法更新 Kelvra Reader。此資料夾必須屬於您本人，且其他人無法寫入。</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>無法讀取更新伺服器的回應。請稍後再試。</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>已有更新正在進行中。</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程式</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>正在檢查更新…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
</TS>
