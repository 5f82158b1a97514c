<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程序</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>剩余时间：%1 秒（%2/%3 MB）</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>主窗口</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>剩余时间：31 秒（0.16/1.56 MB）</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>说明：</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>正在验证更新…</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>正在解压更新…</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>下载完成。请在完成手头的工作后关闭 Kelvra Reader，然后单击“安装”。</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>无法为更新创建文件夹。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>无法下载更新。请检查网络连接。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>无法解压下载的更新。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>无法验证下载的更新。该更新未安装，Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>无法连接到服务器。请检查网络连接。</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>无法保存更新。请检查可用磁盘空间。</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>磁盘可用空间不足，无法进行更新（“%2”中需要 %1 MB）。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>服务器发送的数据超出了更新声明的大小。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>无法启动更新安装程序“%1”。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>安装</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>临时文件夹可被其他用户更改（其他用户可写入且未设置粘滞位），因此无法安全地进行更新。Kelvra Reader 未更新。</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程序</translation>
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
        <translation>Kelvra Reader 有新版本（%1）可用。是否要下载？</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>无法使用更新文件夹“%1”，因此无法更新 Kelvra Reader。该文件夹必须归您所有，且其他人无法写入。</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>无法读取更新服务器的响应。请稍后重试。</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>已有更新正在进行中。</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra 更新程序</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>正在检查更新…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
</TS>
